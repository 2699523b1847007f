#include "telegram/client.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"

namespace plumtide::telegram {

namespace {

constexpr size_t kMaxBody = 1 << 20;  // 1 MiB
constexpr std::string_view kRedacted = "<redacted>";

// A path segment keeps the sub-delimiters a URL path allows unescaped; a query escapes them.
std::string Escape(std::string_view s, bool path_segment) {
  return path_segment ? encoding::PercentEscape(s, "$&+=:@") : encoding::PercentEscape(s, "", true);
}

struct Envelope {
  bool ok = false;
  std::string description;
  std::optional<json::Value> result;
};

// An answer that is not an envelope counts as one with ok false and no description.
Envelope DecodeEnvelope(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return {};
  Envelope env;
  if (!json::ReadField(*doc, "ok", env.ok) || !json::ReadField(*doc, "description", env.description)) return {};
  if (const json::Value* r = doc->FindFold("result")) env.result = *r;
  return env;
}

Status DecodeUser(const json::Value& v, User& out) {
  if (!v.is_object()) return Fail("result is not an object");
  User u;
  for (auto st : {json::ReadField(v, "id", u.ID), json::ReadField(v, "is_bot", u.IsBot),
                  json::ReadField(v, "first_name", u.FirstName), json::ReadField(v, "last_name", u.LastName),
                  json::ReadField(v, "username", u.Username)}) {
    if (!st) return st;
  }
  out = std::move(u);
  return Ok();
}

}  // namespace

std::string APIError::Text() const {
  const std::string& d = Description.empty() ? std::string("request failed") : Description;
  if (Status > 0) return fmt::format("telegram: {} failed (HTTP {}): {}", Method, Status, d);
  return fmt::format("telegram: {} failed: {}", Method, d);
}

std::string_view BuildAPIBase() { return PLUMTIDE_TELEGRAM_API; }

bool WellFormedToken(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : token.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view rest = token.substr(colon + 1);
  if (rest.size() < 20 || rest.size() > 200) return false;
  for (unsigned char c : rest) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Client::Client(std::string token, Options options)
    : token_(std::move(token)),
      base_url_(options.base_url.empty() ? std::string(BuildAPIBase()) : std::move(options.base_url)),
      http_(http::ClientOptions{.timeout = std::chrono::seconds(30),
                                .redirects = http::RedirectPolicy::Follow(),
                                .ca_pem = std::move(options.ca_pem)}) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Client NewClient(std::string token) { return Client(std::move(token)); }

std::string Client::Text() const {
  return fmt::format("telegram.Client{{token={} baseUrl={}}}", text::Quote(token_.empty() ? "" : kRedacted),
                     text::Quote(base_url_));
}

std::string Client::redact(std::string_view t) const {
  return text::Redact(t, {token_, Escape(token_, true), Escape(token_, false)});
}

Expected<User> Client::GetMe(const Context& ctx) const {
  User user;
  if (auto st = call(ctx, "getMe", "GET", std::nullopt, &user); !st) return std::unexpected(st.error());
  return user;
}

Status Client::DeleteWebhook(const Context& ctx) const {
  return call(ctx, "deleteWebhook", "POST", std::string("{}"), nullptr);
}

Status Client::call(const Context& ctx, const std::string& method, const std::string& http_method,
                    const std::optional<std::string>& body, User* result) const {
  if (token_.empty()) return Fail(kErrEmptyToken);
  if (Error e = ctx.Err()) return Fail(e);
  if (!WellFormedToken(token_)) return Fail(kErrMalformedToken);
  http::Request req{.method = http_method, .url = base_url_ + "/bot" + token_ + "/" + method};
  req.max_body = kMaxBody + 1;
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) {
    if (Error e = ctx.Err()) return Fail(e);
    // The answer's head arrived but its body did not.
    if (const auto* t = As<http::TransportError>(resp.error()); t && t->answer_status() > 0) {
      return Fail(fmt::format("telegram: read {} response failed", method));
    }
    return Fail(fmt::format("telegram: {} request failed: {}", method, redact(resp.error().Text())));
  }
  if (resp->body_too_large || resp->body.size() > kMaxBody) {
    return Fail(Error::Make<APIError>(method, resp->status, "response is too large"));
  }
  Envelope env = DecodeEnvelope(resp->body);
  if (resp->status >= 200 && resp->status <= 299 && env.ok) {
    if (!result || !env.result || env.result->is_null()) return Ok();
    if (!DecodeUser(*env.result, *result)) {
      return Fail(Error::Make<APIError>(method, resp->status, "response result is invalid"));
    }
    return Ok();
  }
  return Fail(Error::Make<APIError>(method, resp->status, redact(env.description)));
}

}  // namespace plumtide::telegram
