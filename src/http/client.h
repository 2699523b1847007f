// An HTTP client: a value holding a time limit, a redirect policy and trusted roots over the
// process-wide transport (http/transport.h). Redirects are never followed by libcurl, only here,
// by the policy. A Client is immutable after construction; Do may be called from many threads at
// once, and copies share the transport and its connections.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/errors.h"
#include "http/headers.h"
#include "http/transport.h"
#include "http/url.h"

namespace plumtide::http {

// A request the client made or is about to make while following redirects.
struct RedirectHop {
  std::string method;
  std::string url;
  URLParts parts;
};

// Decides whether to follow a redirect to `next`; `via` holds the requests made so far, the
// caller's request first. An error refuses it: Do then fails with an error wrapping it.
using RedirectCheck =
    std::function<Status(const RedirectHop& next, std::span<const RedirectHop> via)>;

class RedirectPolicy {
 public:
  // The 3xx answer itself is the result.
  static RedirectPolicy Never() { return RedirectPolicy(Mode::kNever, 0, nullptr); }
  // Follows up to `limit` redirects in a row; one more fails with kErrTooManyRedirects.
  static RedirectPolicy Follow(int limit = 10) { return RedirectPolicy(Mode::kFollow, limit, nullptr); }
  // Asks `check` before each redirect.
  static RedirectPolicy Check(RedirectCheck check) {
    return RedirectPolicy(Mode::kCheck, 0, std::move(check));
  }

  bool never() const { return mode_ == Mode::kNever; }
  // Ok to follow, or the refusal.
  Status Allow(const RedirectHop& next, std::span<const RedirectHop> via) const;

 private:
  enum class Mode { kNever, kFollow, kCheck };
  RedirectPolicy(Mode mode, int limit, RedirectCheck check)
      : mode_(mode), limit_(limit), check_(std::move(check)) {}
  Mode mode_;
  int limit_;
  RedirectCheck check_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // in memory; replayed for a 307/308 redirect
  StreamBody stream;                // used instead of body when set
  // Bytes of answer body kept; a longer body sets Response::body_too_large. 0: no cap.
  size_t max_body = 0;
  // When set, the final answer's body goes here instead of Response::body.
  ResponseSink sink;
  // When set, decides this request's redirects in place of the client's policy.
  RedirectCheck redirect_check;
  // A request of another method than GET or HEAD that changes nothing where it is sent (a read
  // whose question goes in a body), or whose second arrival leaves what the first left (a PUT of
  // the same bytes under the same name): like a read, it may go out on a reused connection,
  // where libcurl sends it again by itself when that connection turns out dead before any answer
  // (a streamed body only while none of it has gone out: libcurl cannot take it back to send).
  bool repeatable = false;
  // Longest time without a byte of this exchange moving either way (the answer's head or body
  // arriving, the request's streamed body going out) before it fails with a kTimeout
  // TransportError. Time spent in the request's own body reader or sink does not count: a
  // transfer held back by its reader is not stalled. Zero: no such limit.
  std::chrono::milliseconds idle_timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool body_too_large = false;  // body holds the first max_body bytes only
  std::string url;              // the URL that gave this answer (after redirects)
};

struct ClientOptions {
  // Whole exchange, redirects and answer body included, less the time the request's own body
  // reader or sink holds the transfer back (an answer opened ahead of its reader waits without
  // using it up). Zero: no limit.
  std::chrono::milliseconds timeout{0};
  RedirectPolicy redirects = RedirectPolicy::Follow();
  // PEM certificates that replace the system trust store (for loopback test servers).
  std::string ca_pem;
};

class Client {
 public:
  explicit Client(ClientOptions options = {}, Transport* transport = nullptr);

  const ClientOptions& options() const { return options_; }
  ClientOptions& mutable_options() { return options_; }

  // Sends the request and follows redirects by the policy. Credentials (Authorization, cookies)
  // go along a redirect only while it stays on the first request's scheme, host and port; any
  // other hop, https to http included, goes without them. An answer of any status is a success;
  // a failure without an answer is a TransportError, the context's own error when it ended, the
  // error of a body reader or sink, or an error wrapping a refused redirect.
  Expected<Response> Do(const Context& ctx, Request request) const;

 private:
  ClientOptions options_;
  Transport* transport_;
};

}  // namespace plumtide::http
