// Outside bytes as an observability event and as a raw payload, through the channel-event
// decoder. Accepted evidence must carry one of the accepted channels and events.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "cloudflare/workers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)cloudflare::decodeChannelPayload(input);
  (void)cloudflare::decodeChannelPayload(json::Quoted(input));
  json::ParseOptions options;
  options.max_depth = 64;
  auto event = json::Parse(input, options);
  if (!event) return 0;
  if (auto e = cloudflare::parseChannelEvent(*event)) {
    if (e->Kind != "telegram" && e->Kind != "wechat") std::abort();
    if (e->Detail.empty() || e->Detail == "send_error" || e->Source != "cloudflare-logs") std::abort();
  }
  return 0;
}
