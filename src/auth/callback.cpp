#include "auth/callback.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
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
}  // namespace

// What the server's threads, the waiter and a stopper share. The serving thread holds it too,
// so a server that does not stop within the grace outlives its CallbackServer safely.
struct CallbackServer::Shared {
  httplib::Server server;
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
    CallbackServer::Shared* raw = sh.get();
    sh->server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/callback") {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "GET") {
        res.status = 405;
        res.set_content("method not allowed", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    sh->server.Get("/callback", [raw](const httplib::Request& req, httplib::Response& res) {
      CallbackOutcome got{req.get_param_value("code"), req.get_param_value("state"), req.get_param_value("error"),
                          req.get_param_value("error_description")};
      // The state first: a callback of another attempt (or a forged one) ends nothing.
      if (!encoding::ConstantTimeEqual(got.State, raw->state)) {
        res.status = 400;
        res.set_content(std::string(kCallbackRejectedPage), "text/html; charset=utf-8");
        return;
      }
      res.status = 200;
      res.set_content(std::string(kCallbackPage), "text/html; charset=utf-8");
      std::lock_guard lock(raw->mu);
      if (!raw->outcome) {
        raw->outcome = std::move(got);  // the first one is taken; later ones are dropped
        raw->cv.notify_all();
      }
    });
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
