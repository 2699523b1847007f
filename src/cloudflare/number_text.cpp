// The number printer of the module: ECMAScript's shortest text of a double.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "cloudflare/workers.h"

namespace plumtide::cloudflare {

std::string shortestNumber(double d) {
  if (d == 0) return "0";
  // fmt gives the shortest digits that read back to d; lay them out as ECMAScript does.
  std::string shortest = fmt::format("{}", d);
  std::string sign;
  if (shortest[0] == '-') {
    sign = "-";
    shortest.erase(0, 1);
  }
  int exp10 = 0;
  if (size_t e = shortest.find('e'); e != std::string::npos) {
    exp10 = std::stoi(shortest.substr(e + 1));
    shortest.erase(e);
  }
  size_t dot = shortest.find('.');
  int int_len = static_cast<int>(dot == std::string::npos ? shortest.size() : dot);
  std::string digits = shortest;
  if (dot != std::string::npos) digits.erase(dot, 1);
  size_t lead = digits.find_first_not_of('0');
  int n = int_len + exp10 - static_cast<int>(lead);  // the decimal point after n digits
  digits.erase(0, lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) return sign + digits + std::string(n - k, '0');
  if (0 < n && n <= 21) return sign + digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return sign + "0." + std::string(-n, '0') + digits;
  std::string mant = digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "");
  return sign + mant + "e" + (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
}

}  // namespace plumtide::cloudflare
