/*
 * Turns the credentials into JSON, text and log attributes. SecretJSON writes the token itself
 * through the JSON writer, while the other forms pass it through Shown first. MarshalJSON
 * assembles its object by hand with AppendPlainQuoted, which fixes the member order and the
 * escaping.
 */
#include "wechat/credentials.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace plumtide::wechat {

namespace {

// An empty token stays empty, so output still tells a missing token from a hidden one.
std::string Shown(const std::string& token) { return token.empty() ? std::string() : std::string("<redacted>"); }

// A JSON string with only what JSON requires escaped.
void AppendPlainQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// The result holds the real token, so keep it out of logs and messages.
Expected<std::string> Credentials::SecretJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("token").String(Token);
  w.Key("baseUrl").String(BaseURL);
  w.Key("accountId").String(AccountID);
  w.Key("userId").String(UserID);
  w.EndObject();
  return w.Finish();
}

std::string Credentials::MarshalJSON() const {
  std::string out = "{";
  const std::pair<const char*, std::string> members[] = {
      {"token", Shown(Token)}, {"baseUrl", BaseURL}, {"accountId", AccountID}, {"userId", UserID}};
  for (const auto& [key, value] : members) {
    // The size is 1 while only "{" is written, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    AppendPlainQuoted(out, key);
    out += ':';
    AppendPlainQuoted(out, value);
  }
  return out + "}";
}

std::string Credentials::Text() const {
  return fmt::format("Credentials{{token={} baseUrl={} accountId={} userId={}}}", text::Quote(Shown(Token)),
                     text::Quote(BaseURL), text::Quote(AccountID), text::Quote(UserID));
}

log::Attrs Credentials::LogValue() const {
  return {log::Attr::Str("token", Shown(Token)), log::Attr::Str("baseUrl", BaseURL),
          log::Attr::Str("accountId", AccountID), log::Attr::Str("userId", UserID)};
}

}  // namespace plumtide::wechat
