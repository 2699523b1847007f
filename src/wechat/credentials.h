// The credentials a WeChat login gives the bot. The token is a secret: only SecretJSON carries
// it (to publish it as the bot's secret); every other form shows "<redacted>". Plain values,
// safe to read from any thread.
#pragma once

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace plumtide::wechat {

struct Credentials {
  std::string Token;      // "token"
  std::string BaseURL;    // "baseUrl"
  std::string AccountID;  // "accountId"
  std::string UserID;     // "userId"

  // {"token":..,"baseUrl":..,"accountId":..,"userId":..} with the real token, compact.
  Expected<std::string> SecretJSON() const;
  // The same object with the token "<redacted>" (an empty token stays empty), HTML characters
  // unescaped, no final newline.
  std::string MarshalJSON() const;
  // Credentials{token="<redacted>" baseUrl="..." accountId="..." userId="..."}
  std::string Text() const;
  // A group of token (redacted), baseUrl, accountId, userId.
  log::Attrs LogValue() const;
};

inline std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << c.Text(); }

}  // namespace plumtide::wechat

template <>
struct fmt::formatter<plumtide::wechat::Credentials> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const plumtide::wechat::Credentials& c, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(c.Text(), ctx);
  }
};
