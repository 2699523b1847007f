// The client of the bot's MCP administration routes ("/admin/mcp/"): OAuth states, starting and
// revoking a server's authorisation, and testing a server with its real secrets. A Client is made
// per page call (Connect, connect.h) and used by that call's thread only; it holds no lock and
// may change its own token once (see OnRefused). The administration token never shows in an error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "botadmin/admin_endpoint.h"
#include "domain/error.h"
#include "http/client.h"

namespace plumtide::mcpadmin {

inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

inline const Error kErrAdminUnavailable = domain::NewCodedError(
    "MCP_ADMIN_UNAVAILABLE", "无法连接云端管理接口，请检查 PUBLIC_BASE_URL 与部署状态");
inline const Error kErrAdminNetwork = domain::NewCodedError(
    "MCP_ADMIN_UNAVAILABLE", "无法访问云端管理接口（网络超时或连接失败），请检查网络或代理设置");
// A 401 answer: the bot refused the token. Same code and text as kErrAdminUnavailable, its own
// identity (Is) so that a client can publish the token again.
inline const Error kErrTokenRefused = domain::NewCodedError(
    "MCP_ADMIN_UNAVAILABLE", "无法连接云端管理接口，请检查 PUBLIC_BASE_URL 与部署状态");
inline const Error kErrBadAnswer = domain::NewCodedError("MCP_FAILED", "云端管理接口返回了无法解析的响应");

struct AuthStatus {
  std::string Name;   // "name"
  std::string State;  // "state": "unauthorized", "needs_reauth", anything else is authorised
};

struct Tool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Mode;         // "mode"
};

struct Probe {
  bool OK = false;          // "ok"
  std::string Reason;       // "reason", left out when empty
  std::string Auth;         // "auth", left out when empty
  std::vector<Tool> Tools;  // "tools", left out when empty
};

class Client {
 public:
  // Requests go to the endpoint only: a given HTTP client is copied with redirects never
  // followed; without one, one with a 20-second limit is made.
  Client(botadmin::AdminEndpoint endpoint, std::string token, const http::Client* client = nullptr);

  const std::string& baseURL() const { return endpoint_.base(); }

  // What the client does the first time the bot refuses its token: publish the token again and
  // wait for the bot, giving the token to use from then on. The refused call is then sent again,
  // every `poll` while the bot still refuses (the old version answers for a moment), for at most
  // `retry_for`. Without it a refusal is returned as kErrTokenRefused.
  using Republish = std::function<Expected<std::string>(const Context&)>;
  void OnRefused(Republish republish, std::chrono::milliseconds retry_for, std::chrono::milliseconds poll);
  // The token was published just now: until `until`, a refusal is the old version still
  // answering, and the call is sent again every `poll` of OnRefused before anything else.
  void Settling(std::chrono::steady_clock::time_point until) { settle_until_ = until; }

  Expected<std::vector<AuthStatus>> Status(const Context& ctx);
  // The server's authorisation page (possibly empty).
  Expected<std::string> StartOAuth(const Context& ctx, std::string_view server);
  plumtide::Status Revoke(const Context& ctx, std::string_view server);
  Expected<mcpadmin::Probe> Probe(const Context& ctx, std::string_view server);

  // The text with every occurrence of the token replaced by "<redacted>".
  std::string redact(std::string_view text) const;

 private:
  // answer: null when the answer's body is not read. Publishes the token again once (OnRefused).
  plumtide::Status call(const Context& ctx, const std::string& method, std::string_view path,
                        const json::Value* body, json::Value* answer);
  // One exchange.
  plumtide::Status send(const Context& ctx, const std::string& method, std::string_view path,
                        const json::Value* body, json::Value* answer) const;

  botadmin::AdminEndpoint endpoint_;
  std::string token_;
  http::Client http_;
  Republish republish_;
  std::chrono::milliseconds retry_for_{0};
  std::chrono::milliseconds poll_{0};
  std::chrono::steady_clock::time_point settle_until_{};
};

inline Client NewClient(botadmin::AdminEndpoint endpoint, std::string token, const http::Client* client = nullptr) {
  return Client(std::move(endpoint), std::move(token), client);
}

// A path segment with everything but unreserved characters percent-encoded ("a b/c" -> "a%20b%2Fc").
std::string EscapePathSegment(std::string_view s);

}  // namespace plumtide::mcpadmin
