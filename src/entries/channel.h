// The two chat channels and the plain variable that names the active one. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace plumtide::entries {

inline constexpr std::string_view kActiveChannelVar = "ACTIVE_CHANNEL";
inline constexpr std::string_view kTelegramSecret = "TELEGRAM_BOT_TOKEN";
inline constexpr std::string_view kWeChatSecret = "WECHAT_CREDENTIALS";

// Trimmed and lower-cased: "telegram" or "wechat", else "".
std::string NormalizeChannel(std::string_view channel);

}  // namespace plumtide::entries
