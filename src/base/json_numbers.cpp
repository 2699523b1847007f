/*
 * Checks number literals against the JSON grammar and converts them to double, int64 or uint64,
 * giving nothing where a literal is malformed or does not fit. The double path checks the grammar,
 * lets std::from_chars convert, and sorts its range errors into overflow and underflow. Two
 * integer readers take plain digits only; the third reduces a fraction and exponent to plain
 * digits and passes them to the int64 reader. Nothing is kept between calls.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>

#include "base/json_detail.h"

namespace plumtide::json {

// ---- Numbers --------------------------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool detail::ValidNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero is the whole integer part: for "01" the scan stops at the 1, and the final end
  // check refuses it.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

namespace {

bool WholeLiteral(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// The value of a JSON whole literal of at most 18 digits (no fraction, no exponent, no leading
// zero), which always fits an int64; nothing for any other text.
std::optional<int64_t> SmallWholeLiteral(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = s.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// The grammar check comes first because from_chars also accepts texts that JSON refuses, such as
// "inf" and "01".
std::optional<double> LiteralToDouble(std::string_view literal) {
  if (!detail::ValidNumberLiteral(literal)) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (refused) or underflow (a value of zero).
    size_t i = literal[0] == '-' ? 1 : 0;
    long long int_digits = 0, lead_zeros_frac = 0;
    bool seen_nonzero = false, in_frac = false;
    long long exp = 0;
    for (; i < literal.size(); ++i) {
      char c = literal[i];
      if (c == '.') {
        in_frac = true;
      } else if (c == 'e' || c == 'E') {
        auto e = std::string_view(literal).substr(i + 1);
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        long long v = 0;
        auto r = std::from_chars(e.data(), e.data() + e.size(), v);
        if (r.ec == std::errc::result_out_of_range) v = (e[0] == '-') ? -(1LL << 40) : (1LL << 40);
        exp = v;
        break;
      } else if (!in_frac) {
        if (c != '0' || seen_nonzero) {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (c == '0') {
          ++lead_zeros_frac;
        } else {
          seen_nonzero = true;
        }
      }
    }
    // The value is 0.d... times ten to this power, d being its first nonzero digit: "1e400" gives
    // 1 + 400 = 401, an overflow; "0.001e-400" gives -400 - 2 = -402, a zero that keeps its sign.
    long long magnitude = int_digits > 0 ? int_digits + exp : exp - lead_zeros_frac;
    if (magnitude > 0) return std::nullopt;  // overflow
    return literal[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return d;
}

bool NumberFitsDouble(std::string_view literal) { return LiteralToDouble(literal).has_value(); }

// Leading zeros pass here, unlike in the JSON grammar: "007" is 7.
std::optional<int64_t> LiteralToInt64(std::string_view literal) {
  if (!WholeLiteral(literal)) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> IntegerValueToInt64(std::string_view literal) {
  if (auto n = SmallWholeLiteral(literal)) return n;  // the usual case
  if (!detail::ValidNumberLiteral(literal)) return std::nullopt;
  size_t i = 0;
  const bool negative = literal[0] == '-';
  if (negative) ++i;
  // The digits before and after the point as one mantissa; its scale comes from the fraction's
  // length and the exponent.
  std::string digits;
  int64_t scale = 0;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) digits += literal[i];
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && IsDigit(literal[i]); ++i) {
      digits += literal[i];
      --scale;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    // Reading literal[i] is in bounds: the grammar check has ensured a digit after the "e" and its
    // sign.
    if (literal[i] == '+' || literal[i] == '-') exp_negative = literal[i++] == '-';
    int64_t exp = 0;
    for (; i < literal.size(); ++i) {
      if (exp < 100000) exp = exp * 10 + (literal[i] - '0');  // far past any int64
    }
    scale += exp_negative ? -exp : exp;
  }
  // When all digits are zeros, find_first_not_of gives npos and the min erases everything, so
  // "-0.0e5" is 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 0;
  // Trailing zeros move into the scale, so that "1.50e1" (150, scale -1) becomes 15 with scale 0
  // and counts as whole.
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;                                      // a fraction remains
  // This also limits the zeros appended below to 18. Nineteen digits may still be too many:
  // 9223372036854775808 passes here and is refused by LiteralToInt64.
  if (static_cast<int64_t>(digits.size()) + scale > 19) return std::nullopt;  // past int64
  std::string whole = negative ? "-" : "";
  whole += digits;
  whole.append(static_cast<size_t>(scale), '0');
  return LiteralToInt64(whole);
}

std::optional<uint64_t> LiteralToUint64(std::string_view literal) {
  // Any minus sign is refused, even in "-0"; WholeLiteral has already ruled out an empty literal.
  if (!WholeLiteral(literal) || literal[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

}  // namespace plumtide::json
