// A scripted sign-in attempt, a recorder of the "cloudflare-login" events and a service built
// over them, for the tests of the Cloudflare sign-in operations. Every part may be used from
// the test's threads and the service's threads at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/service.h"
#include "auth/errors.h"
#include "auth/login.h"
#include "platform/browser.h"
#include "service_fakes.h"

namespace plumtide::app::testing {

using namespace std::chrono_literals;

// "ok", or the error's text.
template <class T>
std::string ErrText(const Expected<T>& r) {
  return r ? std::string("ok") : r.error().Text();
}

// A sign-in attempt whose browser step ends when the test says so (Answer), when it is
// cancelled or when the wait's context ends: the last two as the token service's attempt ends
// them, with AUTH_OAUTH_TIMEOUT.
class FakeSession final : public auth::LoginSession {
 public:
  std::string AuthURL() const override { return "https://dash.cloudflare.com/oauth2/auth?state=fake"; }

  Expected<auth::LoginResult> Wait(const Context& ctx) override {
    Expected<auth::LoginResult> out;
    {
      std::unique_lock lock(mu_);
      while (!answer_ && !cancelled_ && !ctx.Done()) cv_.wait_for(lock, 1ms);
      if (answer_) {
        out = *answer_;
      } else {
        cancelled_ = true;
        out = std::unexpected(auth::NewAuthError(std::string(auth::kCodeTimeout), std::string(auth::kMsgTimeout),
                                                 ctx.Done() ? ctx.Err() : kErrCanceled));
      }
    }
    if (beforeWaitReturns) beforeWaitReturns();
    std::lock_guard lock(mu_);
    waitReturned_ = true;
    cv_.notify_all();
    return out;
  }

  Status Complete(const Context&, const std::string& account_id) override {
    Status st = Store(account_id);
    if (whileCompleting) whileCompleting();
    return st;
  }

  Status Store(const std::string& account_id) {
    std::lock_guard lock(mu_);
    if (!answer_ || !*answer_ || (*answer_)->Accounts.empty()) {
      return std::unexpected(auth::NewAuthError(std::string(auth::kCodeNotConnected),
                                                "this login has not finished authorizing"));
    }
    bool listed = false;
    for (const auth::Account& a : (*answer_)->Accounts) listed = listed || a.ID == account_id;
    if (!listed) {
      return std::unexpected(auth::NewAuthError(std::string(auth::kCodeNoAccount),
                                                "the selected account is not in this authorization"));
    }
    if (completeErr) return std::unexpected(completeErr);
    completed_.push_back(account_id);
    return Ok();
  }

  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    ++cancels_;
    cv_.notify_all();
  }

  // Ends the browser step with these accounts (ids "acc-1", ...) or this failure.
  void Answer(Expected<auth::LoginResult> result) {
    std::lock_guard lock(mu_);
    if (!answer_) answer_ = std::move(result);
    cv_.notify_all();
  }
  void AnswerAccounts(int n) {
    auth::LoginResult r;
    for (int i = 1; i <= n; ++i) r.Accounts.push_back({"acc-" + std::to_string(i), "Account " + std::to_string(i)});
    Answer(std::move(r));
  }
  bool WaitReturned(std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return waitReturned_; });
  }
  int Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<std::string> Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }

  Error completeErr;  // set before the attempt is completed
  // Runs inside Complete once the choice was stored or refused, before Complete returns.
  std::function<void()> whileCompleting;  // set before the attempt is completed
  // Runs on the waiting thread once the browser step has ended, just before Wait returns.
  std::function<void()> beforeWaitReturns;  // set before the attempt starts waiting

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Expected<auth::LoginResult>> answer_;
  bool cancelled_ = false;
  bool waitReturned_ = false;
  int cancels_ = 0;
  std::vector<std::string> completed_;
};

// The "cloudflare-login" events as the page would receive them, in JSON.
class EventLog {
 public:
  std::function<void(const CloudflareLoginDTO&)> Sink() {
    return [this](const CloudflareLoginDTO& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until `n` events arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return events_.size() >= n; });
  }
  std::vector<CloudflareLoginDTO> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const CloudflareLoginDTO& e : Events()) out.push_back(e.state);
    return out;
  }
  std::vector<std::string> JSON() const {
    std::vector<std::string> out;
    for (const CloudflareLoginDTO& e : Events()) out.push_back(*ToJSON(e));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CloudflareLoginDTO> events_;
};

// A sign-in browser opener that records the addresses (and can refuse them).
class RecordingOpener final : public platform::BrowserOpener {
 public:
  Status Open(std::string_view address) override {
    std::lock_guard lock(mu_);
    opened.emplace_back(address);
    if (err) return std::unexpected(err);
    return Ok();
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened;
  }
  Error err;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened;
};

// The service over a FakeAuth that hands out a new FakeSession for each sign-in.
// The service clock of the fixture: 2026-12-14T08:00:00Z.
inline const Time kSignInNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(8);

struct SignInFixture {
  SignInFixture() {
    auth->begin = [this]() -> Expected<std::shared_ptr<auth::LoginSession>> {
      auto s = std::make_shared<FakeSession>();
      std::lock_guard lock(mu);
      sessions.push_back(s);
      return s;
    };
  }

  Service& Make() {
    ServiceDeps d;
    d.auth = auth;
    d.browser = browser;
    d.store = store;
    d.emitCloudflare = events.Sink();
    d.newOpID = [this]() -> Expected<std::string> { return "login-" + std::to_string(++ids); };
    d.now = [] { return kSignInNow; };
    d.logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug);
    if (tweak) tweak(d);
    service = std::make_unique<Service>(std::move(d));
    service->cfWaitLimit = waitLimit;
    service->cfChoiceLimit = choiceLimit;
    return *service;
  }

  std::shared_ptr<FakeSession> Session(size_t i = 0) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  // Ends the service: its threads are joined, so every event it will ever send has been sent.
  void Close() { service.reset(); }

  std::shared_ptr<FakeAuth> auth = FakeAuth::Connected("acc-1");
  std::shared_ptr<RecordingOpener> browser = std::make_shared<RecordingOpener>();
  std::shared_ptr<FakeTargetStore> store = std::make_shared<FakeTargetStore>();
  std::function<void(ServiceDeps&)> tweak;
  std::chrono::steady_clock::duration waitLimit = 30s, choiceLimit = 30s;
  // The event of a sign-in waiting for the browser: the fake's address, and the end of a 30 s wait.
  static std::string WaitingEvent(const std::string& id, const std::string& ends = "2026-12-14T08:00:30Z") {
    return R"({"operationId":")" + id +
           R"(","state":"waiting_browser","authUrl":"https://dash.cloudflare.com/oauth2/auth?state=fake",)"
           R"("expiresAt":")" + ends + R"("})";
  }
  EventLog events;
  log::MemorySink logs;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::atomic<int> ids{0};
  std::unique_ptr<Service> service;  // last: gone before what its threads use
};

}  // namespace plumtide::app::testing
