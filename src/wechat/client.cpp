/*
 * Sends GET requests to the iLink service and turns each answer into a JSON object or an error.
 * Both public calls go through get, which tests the origin, sends the request and sorts out
 * transport, HTTP and API failures in that order; the calls then check the fields they need. The
 * identifier that GetBotQRCode returns is what GetQRStatus polls with.
 */
#include "wechat/client.h"

#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace plumtide::wechat {

namespace {

constexpr size_t kMaxBody = 1 << 20;  // 1 MiB

// A missing member and one that is not a string both read as empty, so callers handle them alike.
std::string TextMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && v->is_string() ? v->text() : std::string();
}

// The answer's code: "errcode", else "ret"; none is 0. A code that is no integer in range
// (0.5, 1e300, a text) is an answer the client does not understand.
Expected<int64_t> CodeOf(const json::Value& obj) {
  // The first key with a non-null value decides: {"errcode":0,"ret":5} gives 0, while
  // {"errcode":null,"ret":5} gives 5.
  for (std::string_view key : {"errcode", "ret"}) {
    const json::Value* v = obj.Find(key);
    if (!v || v->is_null()) continue;
    int64_t code = 0;
    if (!json::ReadField(obj, key, code)) return Fail(kErrInvalidResponse);
    return code;
  }
  return 0;
}

}  // namespace

std::string APIError::Text() const {
  return Message.empty() ? kErrInvalidResponse.Text() : "wechat: " + Message;
}

std::string_view BuildEndpoint() { return PLUMTIDE_WECHAT_ILINK_ENDPOINT; }
std::string_view BuildDomain() { return PLUMTIDE_WECHAT_DOMAIN; }

bool IsTrustedBaseURLFor(std::string_view url, std::string_view domain) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || domain.empty()) return false;
  const boost::urls::url_view& u = *parsed;
  if (text::ToLowerASCII(u.scheme()) != "https" || !u.has_authority() || u.has_userinfo()) return false;
  if (u.has_port() && u.port() != "443") return false;
  if (!u.encoded_query().empty() || !u.encoded_fragment().empty()) return false;
  std::string host = text::ToLowerASCII(u.encoded_host_address());
  // An escaped host ("evil.example%2F.weixin.qq.com") is another host than it reads.
  if (host.find('%') != std::string::npos) return false;
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string d = text::ToLowerASCII(domain);
  // The added dot keeps the match on a label boundary: for "good.example", "api.good.example"
  // passes and "notgood.example" does not.
  return !host.empty() && (host == d || text::HasSuffix(host, "." + d));
}

bool IsTrustedBaseURL(std::string_view url) { return IsTrustedBaseURLFor(url, BuildDomain()); }

std::string QueryEscape(std::string_view s) { return encoding::PercentEscape(s, "", true); }

Client::Client(std::string base_url, std::optional<http::ClientOptions> http, TrustFunc trust)
    : base_url_(std::move(base_url)), trust_(trust ? std::move(trust) : TrustFunc(IsTrustedBaseURL)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  http::ClientOptions options = http ? std::move(*http) : http::ClientOptions{.timeout = std::chrono::seconds(30)};
  // Set after the options are chosen, so it replaces a redirect policy the caller supplied.
  options.redirects = http::RedirectPolicy::Check(
      [](const http::RedirectHop&, std::span<const http::RedirectHop>) -> Status { return Fail(kErrRedirect); });
  http_ = http::Client(std::move(options));
}

Expected<json::Value> Client::get(const Context& ctx, const std::string& path_and_query, http::Headers headers) const {
  if (Error e = ctx.Err()) return Fail(e);
  // Tested on every request, before anything is sent.
  if (!trust_ || !trust_(base_url_)) return Fail(kErrUntrustedOrigin);
  http::Request req{.method = "GET", .url = base_url_ + path_and_query, .headers = std::move(headers)};
  // One byte above the limit, so a body of exactly 1048576 bytes is accepted and a longer one can
  // be told apart and refused below.
  req.max_body = kMaxBody + 1;
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) {
    // The context's own error comes first, so a cancelled call is not taken for a network failure.
    if (Error e = ctx.Err()) return Fail(e);
    if (Is(resp.error(), kErrRedirect)) return Fail(kErrRedirect);
    // A status above 0 means an answer had begun before the transport failed. Both messages are
    // fixed texts that leave out the transport's own.
    if (const auto* t = As<http::TransportError>(resp.error()); t && t->answer_status() > 0) {
      return Fail("wechat: read response failed");
    }
    return Fail("wechat: request failed");
  }
  if (resp->status >= 300 && resp->status <= 399) return Fail(kErrRedirect);
  if (resp->body_too_large || resp->body.size() > kMaxBody) return Fail(kErrInvalidResponse);
  std::optional<json::Value> obj;
  // A body that does not parse is not an error yet: a 502 with an HTML page should still be
  // reported by its status, as "wechat: WECHAT_ILINK_HTTP_502" with code 0.
  if (!resp->body.empty()) {
    if (auto doc = json::Parse(resp->body); doc && doc->is_object()) obj = std::move(*doc);
  }
  if (resp->status < 200 || resp->status > 299) {
    std::string message = obj ? TextMember(*obj, "errmsg") : std::string();
    if (message.empty()) message = fmt::format("WECHAT_ILINK_HTTP_{}", resp->status);
    // An unreadable code falls back to 0 here, so it does not hide the HTTP failure.
    return Fail(Error::Make<APIError>(std::move(message), obj ? CodeOf(*obj).value_or(0) : 0, resp->status));
  }
  if (!obj) return Fail(kErrInvalidResponse);
  auto code_of = CodeOf(*obj);
  if (!code_of) return Fail(code_of.error());
  // A 2xx answer can still carry a failure: 200 with {"ret":-1} becomes an APIError with code -1
  // and HTTPStatus 200.
  if (int64_t code = *code_of; code != 0) {
    std::string message = TextMember(*obj, "errmsg");
    if (message.empty()) message = "WECHAT_ILINK_API_ERROR";
    return Fail(Error::Make<APIError>(std::move(message), code, resp->status));
  }
  return std::move(*obj);
}

Expected<QRCode> Client::GetBotQRCode(const Context& ctx) const {
  auto obj = get(ctx, "/ilink/bot/get_bot_qrcode?bot_type=3", {});
  if (!obj) return std::unexpected(obj.error());
  QRCode code{TextMember(*obj, "qrcode"), TextMember(*obj, "qrcode_img_content")};
  // The login needs both: one to poll with, the other to show.
  if (code.QRCode.empty() || code.ImageContent.empty()) return Fail(kErrInvalidResponse);
  return code;
}

Expected<QRStatus> Client::GetQRStatus(const Context& ctx, const std::string& qrcode) const {
  http::Headers headers;
  headers.Set("iLink-App-ClientVersion", "1");
  // Escaping keeps a "&" or "=" inside the identifier from changing the query.
  auto obj = get(ctx, "/ilink/bot/get_qrcode_status?qrcode=" + QueryEscape(qrcode), std::move(headers));
  if (!obj) return std::unexpected(obj.error());
  std::string state = TextMember(*obj, "status");
  // Unknown states stop here; the login loop relies on this when it takes its last branch as
  // "confirmed".
  if (state != "wait" && state != "scaned" && state != "expired" && state != "confirmed") {
    return Fail(kErrInvalidResponse);
  }
  return QRStatus{std::move(state), std::move(*obj)};
}

}  // namespace plumtide::wechat
