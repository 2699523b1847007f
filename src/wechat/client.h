// The WeChat iLink client of the QR-code login: fetch a bot QR code, poll its status. Every
// request first checks that the service origin passes the trust test (https, the WeChat
// service's registered domain, the default port) and never follows a redirect. A Client is
// immutable after construction; its calls may run on several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"

namespace plumtide::wechat {

// A failed iLink call: "wechat: <message>" ("wechat: iLink response is invalid" without one).
class APIError final : public ErrorNode {
 public:
  APIError(std::string message, int64_t code, int http_status)
      : Message(std::move(message)), Code(code), HTTPStatus(http_status) {}
  std::string Text() const override;

  const std::string Message;
  const int64_t Code;
  const int HTTPStatus;
};

inline const Error kErrRedirect = NewError("wechat: redirects are not allowed");
inline const Error kErrInvalidResponse = NewError("wechat: iLink response is invalid");
inline const Error kErrUntrustedOrigin = NewError("wechat: service origin is not trusted");
inline const Error kErrMissingCredentials = NewError("wechat: login response is missing credential fields");
inline const Error kErrQRExpired = NewError("wechat: QR code expired, please sign in again");

// The build's iLink endpoint and the WeChat service's registered domain.
std::string_view BuildEndpoint();
std::string_view BuildDomain();

// True when `url` is https, has no user information, no port but 443, no query or fragment, and
// a host (lower-cased, one trailing dot dropped) that is `domain` or ends with "." and `domain`.
bool IsTrustedBaseURLFor(std::string_view url, std::string_view domain);
// The same test against the build's domain.
bool IsTrustedBaseURL(std::string_view url);

using TrustFunc = std::function<bool(std::string_view url)>;

struct QRCode {
  std::string QRCode;        // "qrcode": the identifier to poll with
  std::string ImageContent;  // "qrcode_img_content": what the QR image shows
};

struct QRStatus {
  std::string State;  // "wait", "scaned", "expired" or "confirmed"
  json::Value Raw;    // the whole answer object
};

// What the login loop needs of the service (the Client; fakes in tests).
class LoginClient {
 public:
  virtual ~LoginClient() = default;
  virtual Expected<QRCode> GetBotQRCode(const Context& ctx) const = 0;
  virtual Expected<QRStatus> GetQRStatus(const Context& ctx, const std::string& qrcode) const = 0;
};

class Client final : public LoginClient {
 public:
  // `base_url` loses a trailing "/". Without `http`, a client with a 30-second limit; either way
  // its redirect policy refuses every redirect. Without `trust`, IsTrustedBaseURL.
  Client(std::string base_url, std::optional<http::ClientOptions> http = std::nullopt, TrustFunc trust = nullptr);

  Expected<QRCode> GetBotQRCode(const Context& ctx) const override;
  Expected<QRStatus> GetQRStatus(const Context& ctx, const std::string& qrcode) const override;
  const std::string& baseURL() const { return base_url_; }

 private:
  Expected<json::Value> get(const Context& ctx, const std::string& path_and_query, http::Headers headers) const;

  std::string base_url_;
  http::Client http_;
  TrustFunc trust_;
};

// The query-escaped form of a text (blanks as "+").
std::string QueryEscape(std::string_view s);

}  // namespace plumtide::wechat
