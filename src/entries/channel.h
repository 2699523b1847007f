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

// The "text" of the first "plain_text" binding named `name` in a Worker settings document, or ""
// (empty document or name, a document that does not decode, no such binding).
std::string ReadPlainVar(std::string_view settings_json, std::string_view name);

}  // namespace plumtide::entries
