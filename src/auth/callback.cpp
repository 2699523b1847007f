#include "auth/callback.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "auth/errors.h"
#include "base/encoding.h"

namespace plumtide::auth {

const std::string_view kCallbackPage =
    "<!doctype html>\n"
    "<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>PlumTide Bot</title></head>\n"
    "<body style=\"font-family: system-ui, -apple-system, sans-serif; font-size: 16px; line-height: 1.6; "
    "padding: 48px; color: #111;\">\n"
    "<p>授权结果已交给 PlumTide Bot，可以关闭这个页面了。</p>\n"
    "</body></html>\n";

const std::string_view kCallbackRejectedPage =
    "<!doctype html>\n"
    "<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>PlumTide Bot</title></head>\n"
    "<body style=\"font-family: system-ui, -apple-system, sans-serif; font-size: 16px; line-height: 1.6; "
    "padding: 48px; color: #111;\">\n"
    "<p>这个授权结果不属于 PlumTide Bot 当前的登录，已被忽略。请回到 PlumTide Bot 查看登录状态。</p>\n"
    "</body></html>\n";

namespace {
constexpr std::chrono::seconds kHeaderReadLimit{10};
constexpr std::chrono::seconds kShutdownGrace{1};
constexpr size_t kRequestBodyLimit = 64 * 1024;
// The header lines of a request too long for httplib, read and dropped before the answer.
constexpr size_t kLongRequestHeaderLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

// What the listener answers to one request.
struct Reply {
  int status;
  std::string_view reason;
  std::string_view content_type;
  std::string_view body;
};
using Router = std::function<Reply(std::string_view method, std::string_view path, const httplib::Params& query)>;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// One accepted connection as an httplib stream. Reads are buffered and bounded by one deadline
// for the whole request head; what was looked at with PeekLine is read again from the start.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, Clock::time_point read_deadline, std::chrono::microseconds write_limit)
      : sock_(sock), read_deadline_(read_deadline), write_limit_(write_limit) {}

  bool is_readable() const override { return pos_ < buf_.size() || Wait(POLLIN, Remaining()); }
  bool is_writable() const override { return Wait(POLLOUT, write_limit_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size() && !Fill()) return -1;
    size_t n = std::min(size, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // The line at the read position, once it has arrived: its length with the line end, or 0 when
  // the connection ends or stalls first, or it runs past `max` bytes (then `too_long`).
  struct Line {
    size_t length = 0;
    bool too_long = false;
  };
  Line PeekLine(size_t max) {
    for (;;) {
      std::string_view unread(buf_.data() + pos_, buf_.size() - pos_);
      size_t end = unread.find('\n');
      if (end != std::string_view::npos) {
        if (end + 1 > max) return {0, true};
        return {end + 1, false};
      }
      if (unread.size() >= max) return {0, true};
      if (!Fill()) return {};
    }
  }
  // Reads the line that PeekLine measured, without its line end.
  std::string TakeLine(size_t length) {
    std::string line = buf_.substr(pos_, length);
    pos_ += length;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // Reads and drops what the peer still sends, until it closes, `max` bytes or the deadline:
  // closing with unread input would reset the connection before the answer is read.
  void Drain(size_t max) {
    size_t dropped = buf_.size() - pos_;
    pos_ = buf_.size();
    while (dropped < max && Fill()) {
      dropped += buf_.size() - pos_;
      pos_ = buf_.size();
    }
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::chrono::microseconds Remaining() const {
    return std::max(std::chrono::duration_cast<std::chrono::microseconds>(read_deadline_ - Clock::now()),
                    std::chrono::microseconds::zero());
  }
  bool Wait(short events, std::chrono::microseconds limit) const {
    pollfd p{sock_, events, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
    int r;
    do {
      r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  // Appends what the socket has now; false at its end, on a failure or past the deadline.
  bool Fill() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (!Wait(POLLIN, Remaining())) return false;
    char chunk[4096];
    ssize_t n;
    do {
      n = recv(sock_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  template <class Fn>
  void Address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(in->sin_port);
  }

  socket_t sock_;
  Clock::time_point read_deadline_;
  std::chrono::microseconds write_limit_;
  std::string buf_;
  size_t pos_ = 0;
};

// httplib as the distribution builds it answers 414 to a request line over 8192 bytes before any
// handler sees it (its limit is fixed in the library, not in the header), and a browser hands on
// whatever query the authorization server put in the redirect. This server reads the request line
// first: a line httplib takes goes through httplib as usual, a longer one (up to
// kMaxCallbackRequestLine) is parsed here with httplib's own decoders. Both ask `route`.
class CallbackHTTPServer final : public httplib::Server {
 public:
  explicit CallbackHTTPServer(Router route) : route_(std::move(route)) {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Reply r = route_(req.method, req.path, req.params);
      res.status = r.status;
      res.set_content(std::string(r.body), std::string(r.content_type));
      return HandlerResponse::Handled;
    });
  }

 private:
  static constexpr size_t kHttplibRequestLineLimit = 8192;

  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    ConnectionStream strm(sock, Clock::now() + seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                          seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ok = false;
    ConnectionStream::Line line = strm.PeekLine(kMaxCallbackRequestLine);
    if (line.too_long) {
      ok = Answer(strm, {414, "URI Too Long", kTextType, "request line too long"});
      shutdown(sock, SHUT_WR);
      strm.Drain(kMaxCallbackRequestLine);
    } else if (line.length > 0 && line.length <= kHttplibRequestLineLimit) {
      bool closed = false;
      ok = process_request(strm, true, closed, nullptr);
    } else if (line.length > 0) {
      ok = ServeLongRequest(strm, strm.TakeLine(line.length));
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  // A request line httplib would refuse: drop the header lines, then answer it from its target.
  bool ServeLongRequest(ConnectionStream& strm, std::string_view line) {
    size_t budget = kLongRequestHeaderLimit;
    for (;;) {
      ConnectionStream::Line header = strm.PeekLine(budget);
      if (header.length == 0) return false;
      budget -= header.length;
      if (strm.TakeLine(header.length).empty()) break;
    }
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) {
      return Answer(strm, {400, "Bad Request", kTextType, "bad request"});
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, last - first - 1);
    size_t q = target.find('?');
    if (q != std::string_view::npos && target.find('?', q + 1) != std::string_view::npos) {
      return Answer(strm, {400, "Bad Request", kTextType, "bad request"});  // as httplib judges a target
    }
    httplib::Params query;
    if (q != std::string_view::npos) httplib::detail::parse_query_text(std::string(target.substr(q + 1)), query);
    std::string path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
    return Answer(strm, route_(method, path, query));
  }

  static bool Answer(ConnectionStream& strm, const Reply& r) {
    return strm.WriteAll(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", r.status,
        r.reason, r.content_type, r.body.size(), r.body));
  }

  Router route_;
};

// The first value of a query parameter, as httplib's Request gives it.
std::string QueryValue(const httplib::Params& query, const std::string& key) {
  auto it = query.lower_bound(key);
  return it != query.end() && it->first == key ? it->second : std::string();
}
}  // namespace

// What the server's threads, the waiter and a stopper share. The serving thread holds it too,
// so a server that does not stop within the grace outlives its CallbackServer safely.
struct CallbackServer::Shared {
  CallbackHTTPServer server{[this](std::string_view method, std::string_view path, const httplib::Params& query) {
    return Route(method, path, query);
  }};
  std::string state;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackOutcome> outcome;
  bool stop_requested = false;
  bool exited = false;

  std::mutex thread_mu;
  std::thread thread;

  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // The one route, "/callback": a GET with the attempt's state is taken (the first one) and gets
  // the page; any other callback gets a page and changes nothing.
  Reply Route(std::string_view method, std::string_view path, const httplib::Params& query) {
    if (path != "/callback") return {404, "Not Found", kTextType, "not found"};
    if (method != "GET") return {405, "Method Not Allowed", kTextType, "method not allowed"};
    CallbackOutcome got{QueryValue(query, "code"), QueryValue(query, "state"), QueryValue(query, "error"),
                        QueryValue(query, "error_description")};
    // The state first: a callback of another attempt (or a forged one) ends nothing.
    if (!encoding::ConstantTimeEqual(got.State, state)) return {400, "Bad Request", kHtmlType, kCallbackRejectedPage};
    Reply reply{200, "OK", kHtmlType, kCallbackPage};
    if (got.Code.size() > kMaxCallbackCode) {
      got.Code.clear();
      got.CodeTooLong = true;
      reply.status = 400;
      reply.reason = "Bad Request";
    }
    std::lock_guard lock(mu);
    if (!outcome) {
      outcome = std::move(got);  // the first one is taken; later ones are dropped
      cv.notify_all();
    }
    return reply;
  }
};

CallbackServer::~CallbackServer() {
  if (!shared_) return;
  Stop();
  std::lock_guard tl(shared_->thread_mu);
  if (!shared_->thread.joinable()) return;
  std::unique_lock lock(shared_->mu);
  bool exited = shared_->cv.wait_for(lock, kShutdownGrace, [&] { return shared_->exited; });
  lock.unlock();
  if (exited) {
    shared_->thread.join();
  } else {
    shared_->thread.detach();  // a request thread still runs; the thread keeps `shared_` alive
  }
}

std::string CallbackServer::RedirectURI() const { return fmt::format("http://127.0.0.1:{}/callback", port_); }

void CallbackServer::Stop() {
  Shared& sh = *shared_;
  {
    std::lock_guard lock(sh.mu);
    if (sh.stop_requested) return;
    sh.stop_requested = true;
  }
  // httplib's stop only takes effect once its loop runs: wait for that (or for its end).
  for (;;) {
    if (sh.server.is_running()) break;
    std::lock_guard lock(sh.mu);
    if (sh.exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sh.server.stop();
  sh.Notify();
}

Expected<CallbackOutcome> CallbackServer::Await(const Context& ctx) {
  Shared& sh = *shared_;
  Context::CallbackId id = ctx.OnDone([&sh] { sh.Notify(); });
  Expected<CallbackOutcome> result;
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait(lock, [&] { return ctx.Done() || sh.outcome || sh.exited || sh.stop_requested; });
    if (ctx.Done()) {
      result = Fail(ctx.Err());
    } else if (sh.outcome) {
      result = *sh.outcome;
    } else if (sh.stop_requested) {
      result = Fail(kErrCanceled);
    } else {
      result = Fail(Wrap("auth: callback listener", NewError("the server stopped")));
    }
  }
  ctx.RemoveOnDone(id);
  Stop();
  // The listener is closed once its thread has left the serving loop: wait for that, so the
  // next attempt can take this port as soon as this one has ended.
  std::unique_lock lock(sh.mu);
  sh.cv.wait_for(lock, kShutdownGrace, [&] { return sh.exited; });
  return result;
}

Expected<std::unique_ptr<CallbackServer>> ListenLoopback(std::span<const int> ports, std::string state) {
  Error last = NewError("auth: no callback port to try");
  for (int port : ports) {
    auto sh = std::make_shared<CallbackServer::Shared>();
    sh->state = state;
    sh->server.set_socket_options([](socket_t sock) {
      int yes = 1;  // SO_REUSEADDR alone: no SO_REUSEPORT, so nobody else can bind the port too
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    sh->server.set_read_timeout(kHeaderReadLimit);
    sh->server.set_keep_alive_max_count(1);
    sh->server.set_payload_max_length(kRequestBodyLimit);
    errno = 0;
    if (!sh->server.bind_to_port("127.0.0.1", port)) {
      int err = errno;
      last = NewError(fmt::format("auth: listen on 127.0.0.1:{}: {}", port,
                                  err ? std::system_category().message(err) : "cannot bind"));
      continue;
    }
    {
      std::lock_guard tl(sh->thread_mu);
      sh->thread = std::thread([sh] {
        sh->server.listen_after_bind();
        std::lock_guard lock(sh->mu);
        sh->exited = true;
        sh->cv.notify_all();
      });
    }
    auto server = std::unique_ptr<CallbackServer>(new CallbackServer());
    server->shared_ = std::move(sh);
    server->port_ = port;
    return server;
  }
  return Fail(NewAuthError(std::string(kCodePortBusy),
                           "every login callback port is in use; close the program holding it and retry", last));
}

}  // namespace plumtide::auth
