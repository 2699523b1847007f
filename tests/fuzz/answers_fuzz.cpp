// Outside bytes as what the Cloudflare API, a proxy's settings or a Retry-After header may hand
// the program: an API answer (status from the first byte), an HTTP date, a percent-encoded text
// and the output of `scutil --proxy`. Nothing may crash; a decoded text must encode back to
// something that decodes to it again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "cloudflare/internal.h"
#include "netproxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  http::Response answer;
  static constexpr int kStatuses[] = {200, 201, 204, 301, 400, 403, 404, 409, 429, 500, 503};
  answer.status = kStatuses[data[0] % std::size(kStatuses)];
  answer.body = std::string(input);
  answer.headers.Set("Content-Type", "application/json");
  answer.headers.Set("Retry-After", std::string(input.substr(0, 64)));
  auto parsed = cloudflare::parseResponse(answer, [](std::string_view s) { return std::string(s); });
  if (parsed) {
    json::Value result;
    (void)cloudflare::decodeResult(*parsed, cloudflare::IntoValue(result));
  }
  (void)cloudflare::parseRetryAfter(answer.headers);
  (void)cloudflare::parseHTTPDate(input);
  (void)cloudflare::truncateMessage(input);

  if (auto decoded = cloudflare::percentDecode(input)) {
    auto again = cloudflare::percentDecode(encoding::PercentEscape(*decoded, "", data[0] & 1));
    if (!again || (*again != *decoded && !(data[0] & 1))) std::abort();
  }

  netproxy::Settings settings = netproxy::ParseScutil(input);
  (void)settings.ProxyFor("https://api.cloudflare.com/client/v4");
  std::string_view host = input.substr(0, input.find('\n'));
  (void)netproxy::bypass(host, settings.Exceptions);
  return 0;
}
