#include "http/client.h"

#include <fmt/format.h>

#include <vector>

#include "base/text.h"

namespace plumtide::http {

namespace {

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials go along only to the origin they were given for: the same scheme, host and port.
bool KeepsCredentials(const URLParts& initial, const URLParts& next) {
  return initial.scheme == next.scheme &&
         text::ToLowerASCII(initial.host) == text::ToLowerASCII(next.host) &&
         initial.PortOrDefault() == next.PortOrDefault();
}

Error Unsupported(const URLParts& parts) {
  return Error::Make<TransportError>(
      FailureKind::kOther, 0, fmt::format("http: unsupported URL scheme {}", text::Quote(parts.scheme)));
}

}  // namespace

Status RedirectPolicy::Allow(const RedirectHop& next, std::span<const RedirectHop> via) const {
  switch (mode_) {
    case Mode::kNever:
      return Ok();
    case Mode::kFollow:
      if (static_cast<int>(via.size()) > limit_) return Fail(kErrTooManyRedirects);
      return Ok();
    case Mode::kCheck:
      return check_ ? check_(next, via) : Ok();
  }
  return Ok();
}

Client::Client(ClientOptions options, Transport* transport)
    : options_(std::move(options)), transport_(transport ? transport : &DefaultTransport()) {}

Expected<Response> Client::Do(const Context& ctx, Request request) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + options_.timeout;
  const bool follow = static_cast<bool>(request.redirect_check) || !options_.redirects.never();

  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  bool send_body = request.body.has_value() || static_cast<bool>(request.stream);
  std::vector<RedirectHop> via;
  URLParts initial;

  for (;;) {
    auto parts = ParseURL(url);
    if (!parts) return Fail(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https") return Fail(Unsupported(*parts));
    if (via.empty()) initial = *parts;

    Exchange ex;
    ex.method = method;
    ex.repeatable = request.repeatable;
    ex.url = url;
    ex.parts = *parts;
    ex.headers = &headers;
    if (send_body) {
      if (request.stream) {
        ex.stream = &request.stream;
      } else {
        ex.body = &*request.body;
      }
    }
    ex.deadline = deadline;
    ex.idle_timeout = request.idle_timeout;
    ex.ca_pem = options_.ca_pem;
    ex.max_body = request.max_body;
    ex.redirect_pending = follow;
    ex.sink = request.sink ? &request.sink : nullptr;
    if (Status s = transport_->Perform(ctx, ex); !s) return Fail(s.error());

    std::string location = ex.response_headers.Get("Location");
    if (!follow || !IsRedirectStatus(ex.status) || location.empty()) {
      Response r;
      r.status = ex.status;
      r.headers = std::move(ex.response_headers);
      r.body = std::move(ex.response_body);
      r.body_too_large = ex.too_large;
      r.url = url;
      return r;
    }

    auto next_url = ResolveReference(url, location);
    if (!next_url) return Fail(next_url.error());
    auto next_parts = ParseURL(*next_url);
    if (!next_parts) return Fail(next_parts.error());

    // 301/302/303 turn into a GET without body (HEAD stays HEAD); 307/308 repeat the request.
    std::string next_method = method;
    bool next_body = send_body;
    if (ex.status == 301 || ex.status == 302 || ex.status == 303) {
      if (method != "GET" && method != "HEAD") next_method = "GET";
      next_body = false;
    }

    via.push_back({method, url, *parts});
    RedirectHop next{next_method, *next_url, *next_parts};
    Status allowed = request.redirect_check ? request.redirect_check(next, via)
                                            : options_.redirects.Allow(next, via);
    if (!allowed) {
      const Error& why = allowed.error();
      return Fail(WithCause("http: redirect refused: " + why.Text(), why));
    }

    if (next_body && request.stream) {
      if (!request.stream.rewind) return Fail(kErrBodyNotReplayable);
      if (Status s = request.stream.rewind(); !s) return Fail(s.error());
    }
    if (!next_body) {
      headers.Remove("Content-Type");
      headers.Remove("Content-Length");
    }
    if (!KeepsCredentials(initial, *next_parts)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        headers.Remove(name);
      }
    }
    method = std::move(next_method);
    url = std::move(*next_url);
    send_body = next_body;
  }
}

}  // namespace plumtide::http
