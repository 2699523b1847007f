#include "mcpadmin/client.h"

#include <cctype>

#include <fmt/format.h>

#include "base/redact.h"

namespace plumtide::mcpadmin {
namespace {

json::Value NameBody(std::string_view server) {
  json::Value body = json::Value::Object();
  body.Set("name", json::Value::String(std::string(server)));
  return body;
}

Status ReadTool(const json::Value& v, Tool& t) {
  if (auto st = json::RequireObject(v, "tool"); !st) return st;
  if (auto st = json::ReadField(v, "name", t.Name); !st) return st;
  if (auto st = json::ReadField(v, "description", t.Description); !st) return st;
  return json::ReadField(v, "mode", t.Mode);
}

Status ReadProbe(const json::Value& v, Probe& p) {
  if (auto st = json::RequireObject(v, "probe"); !st) return st;
  if (auto st = json::ReadField(v, "ok", p.OK); !st) return st;
  if (auto st = json::ReadField(v, "reason", p.Reason); !st) return st;
  if (auto st = json::ReadField(v, "auth", p.Auth); !st) return st;
  const json::Value* tools = v.FindFold("tools");
  if (!tools || tools->is_null()) return Ok();
  if (!tools->is_array()) return Fail("tools is not a list");
  for (const json::Member& m : tools->members()) {
    Tool t;
    if (!m.value.is_null()) {
      if (auto st = ReadTool(m.value, t); !st) return st;
    }
    p.Tools.push_back(std::move(t));
  }
  return Ok();
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Client::Client(botadmin::AdminEndpoint endpoint, std::string token, const http::Client* client)
    : endpoint_(std::move(endpoint)), token_(std::move(token)),
      http_(botadmin::AdminEndpoint::HTTPClient(client, kCallTimeout)) {}

std::string Client::redact(std::string_view text) const { return text::Redact(text, {token_}); }

void Client::OnRefused(Republish republish, std::chrono::milliseconds retry_for, std::chrono::milliseconds poll) {
  republish_ = std::move(republish);
  retry_for_ = retry_for;
  poll_ = poll;
}

Status Client::call(const Context& ctx, const std::string& method, std::string_view path,
                    const json::Value* body, json::Value* answer) {
  plumtide::Status st = send(ctx, method, path, body, answer);
  while (!st && Is(st.error(), kErrTokenRefused) && std::chrono::steady_clock::now() < settle_until_) {
    if (auto slept = SleepFor(ctx, poll_); !slept) return slept;
    st = send(ctx, method, path, body, answer);
  }
  if (st || !Is(st.error(), kErrTokenRefused) || !republish_) return st;
  Republish republish = std::move(republish_);
  republish_ = nullptr;  // once per client
  auto token = republish(ctx);
  if (!token) return Fail(token.error());
  token_ = std::move(*token);
  const auto deadline = std::chrono::steady_clock::now() + retry_for_;
  for (;;) {
    st = send(ctx, method, path, body, answer);
    if (st || !Is(st.error(), kErrTokenRefused) || std::chrono::steady_clock::now() >= deadline) return st;
    if (auto slept = SleepFor(ctx, poll_); !slept) return slept;
  }
}

Status Client::send(const Context& ctx, const std::string& method, std::string_view path,
                    const json::Value* body, json::Value* answer) const {
  http::Request req;
  if (body) {
    json::Writer w;
    w.Value(*body);
    auto text = w.Finish();
    if (!text) return Fail(WithCause(fmt::format("mcpadmin: encode {} request: {}", path, text.error().Text()), text.error()));
    req.body = std::move(*text);
    req.headers.Add("Content-Type", "application/json");
  }
  req.method = method;
  req.url = endpoint_.URL(path);
  req.headers.Add("Authorization", "Bearer " + token_);
  req.max_body = kMaxAnswerBytes;
  CancelableContext call_ctx = WithTimeout(ctx, kCallTimeout);
  auto r = http_.Do(call_ctx.ctx, std::move(req));
  call_ctx.cancel();
  if (!r) {
    if (Error e = ctx.Err()) return Fail(e);
    return Fail(kErrAdminNetwork);
  }
  if (r->status >= 200 && r->status <= 299) {
    if (!answer) return Ok();
    auto v = json::Parse(r->body);
    if (!v) return Fail(kErrBadAnswer);
    *answer = std::move(*v);
    return Ok();
  }
  if (r->status == 401) return Fail(kErrTokenRefused);
  if (r->status == 404) return Fail(kErrAdminUnavailable);
  std::string code;
  std::string message;
  if (auto v = json::Parse(r->body); v && v->is_object()) {
    if (!json::ReadField(*v, "code", code)) code.clear();
    if (!json::ReadField(*v, "message", message)) message.clear();
  }
  if (code.empty()) code = "MCP_FAILED";
  if (message.empty()) message = fmt::format("admin request returned HTTP {}", r->status);
  return Fail(domain::NewCodedError(std::move(code), redact(message)));
}

Expected<std::vector<AuthStatus>> Client::Status(const Context& ctx) {
  json::Value v;
  if (auto st = call(ctx, "GET", "/admin/mcp/status", nullptr, &v); !st) return Fail(st.error());
  if (!v.is_object()) return Fail(kErrBadAnswer);
  std::vector<AuthStatus> out;
  const json::Value* servers = v.FindFold("servers");
  if (!servers || servers->is_null()) return out;
  if (!servers->is_array()) return Fail(kErrBadAnswer);
  for (const json::Member& m : servers->members()) {
    AuthStatus s;
    if (!m.value.is_null()) {
      if (!m.value.is_object() || !json::ReadField(m.value, "name", s.Name) ||
          !json::ReadField(m.value, "state", s.State)) {
        return Fail(kErrBadAnswer);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Expected<std::string> Client::StartOAuth(const Context& ctx, std::string_view server) {
  json::Value body = NameBody(server);
  json::Value v;
  if (auto st = call(ctx, "POST", "/admin/mcp/oauth/start", &body, &v); !st) return Fail(st.error());
  std::string url;
  if (!v.is_object() || !json::ReadField(v, "url", url)) return Fail(kErrBadAnswer);
  return url;
}

Status Client::Revoke(const Context& ctx, std::string_view server) {
  return call(ctx, "DELETE", "/admin/mcp/oauth/" + EscapePathSegment(server), nullptr, nullptr);
}

Expected<Probe> Client::Probe(const Context& ctx, std::string_view server) {
  json::Value body = NameBody(server);
  json::Value v;
  if (auto st = call(ctx, "POST", "/admin/mcp/probe", &body, &v); !st) return Fail(st.error());
  mcpadmin::Probe p;
  if (!ReadProbe(v, p)) return Fail(kErrBadAnswer);
  return p;
}

}  // namespace plumtide::mcpadmin
