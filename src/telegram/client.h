// A minimal client of the Telegram Bot API for one bot token: getMe proves a token is valid,
// deleteWebhook clears a webhook so the bot's own polling gets the updates. A Client is made per
// token and never shows it (every text form and error text reads "<redacted>" in its place).
// A Client is immutable; its calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace plumtide::telegram {

// The getMe result.
struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string LastName;
  std::string Username;
  bool operator==(const User&) const = default;
};

// A failed API call: "telegram: <method> failed (HTTP <status>): <description>", or without the
// status part when there was no answer; an empty description reads "request failed".
class APIError final : public ErrorNode {
 public:
  APIError(std::string method, int status, std::string description)
      : Method(std::move(method)), Status(status), Description(std::move(description)) {}
  std::string Text() const override;

  const std::string Method;
  const int Status;
  const std::string Description;
};

inline const Error kErrEmptyToken = NewError("telegram: bot token is empty");
// A token that is not digits, ":" and 20 to 200 letters, digits, "_" or "-" never goes into a URL.
inline const Error kErrMalformedToken = NewError("telegram: bot token does not have the form of a Telegram bot token");

// The build's Bot API endpoint (scheme and host).
std::string_view BuildAPIBase();

// True when `token` has the shape of a bot token (see kErrMalformedToken).
bool WellFormedToken(std::string_view token);

struct Options {
  std::string base_url;  // empty: the build's endpoint; a trailing "/" is dropped
  std::string ca_pem;    // roots replacing the system trust store (loopback servers in tests)
};

class Client {
 public:
  // The token as given (callers trim it), the endpoint of `options`, a 30-second limit.
  explicit Client(std::string token, Options options = {});

  Expected<User> GetMe(const Context& ctx) const;
  Status DeleteWebhook(const Context& ctx) const;

  // "telegram.Client{token=\"<redacted>\" baseUrl=\"https://...\"}" (token "" when none is set).
  std::string Text() const;
  const std::string& baseURL() const { return base_url_; }

 private:
  Status call(const Context& ctx, const std::string& method, const std::string& http_method,
              const std::optional<std::string>& body, User* result) const;
  std::string redact(std::string_view text) const;

  std::string token_;
  std::string base_url_;
  http::Client http_;
};

Client NewClient(std::string token);

inline std::ostream& operator<<(std::ostream& os, const Client& c) { return os << c.Text(); }

}  // namespace plumtide::telegram

template <>
struct fmt::formatter<plumtide::telegram::Client> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const plumtide::telegram::Client& c, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(c.Text(), ctx);
  }
};
