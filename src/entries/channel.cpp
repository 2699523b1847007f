#include "entries/channel.h"

#include "base/text.h"

namespace plumtide::entries {

std::string NormalizeChannel(std::string_view channel) {
  std::string c = text::ToLowerASCII(text::TrimSpace(channel));
  return c == "telegram" || c == "wechat" ? c : std::string();
}

}  // namespace plumtide::entries
