// The Cloudflare sign-in operations over a scripted attempt: starting, the outcomes of the
// browser step, the account choice with its timer, cancelling, and the start-up state, Worker
// list and deployment choice that follow a sign-in.
#include <gtest/gtest.h>

#include <thread>

#include "app/errors.h"
#include "cloudflare/client.h"
#include "signin_fixture.h"
#include "http/errors.h"

namespace plumtide::app {
namespace {

using testing::FakeAuth;
using testing::FakeSession;
using testing::ErrText;
using testing::SignInFixture;
using namespace std::chrono_literals;

Error AuthErr(std::string_view code, std::string message) {
  return auth::NewAuthError(std::string(code), std::move(message));
}

TEST(SignIn, StartFailuresLeaveNoAttemptBehind) {
  struct Case {
    const char* name;
    std::function<void(SignInFixture&)> setup;
    std::string want;
    int begins;  // BeginLogin calls the failed start made
  };
  const Case cases[] = {
      // Only a missing keychain leaves the token service out (this fixture wires none): the page hears that.
      {"no token service", [](SignInFixture& f) { f.tweak = [](ServiceDeps& d) { d.auth = nullptr; }; },
       "CREDENTIAL_STORE_UNAVAILABLE: 系统钥匙串不可用，未改用明文保存", 0},
      {"no operation id",
       [](SignInFixture& f) {
         f.tweak = [](ServiceDeps& d) { d.newOpID = [] { return Expected<std::string>(Fail("no random")); }; };
       },
       "SERVICE_UNAVAILABLE: 应用服务未完成初始化", 0},
      {"ports busy",
       [](SignInFixture& f) {
         f.auth->begin = [] {
           return Expected<std::shared_ptr<auth::LoginSession>>(
               Fail(AuthErr(auth::kCodePortBusy, "every login callback port is in use; close the program holding it and retry")));
         };
       },
       "AUTH_OAUTH_PORT_BUSY: every login callback port is in use; close the program holding it and retry", 1},
      {"no browser", [](SignInFixture& f) { f.browser = nullptr; }, "SERVICE_UNAVAILABLE: 应用服务未完成初始化", 1},
      {"browser refuses", [](SignInFixture& f) { f.browser->err = NewError("xdg-open: no handler"); },
       "BROWSER_UNAVAILABLE: 无法打开浏览器，请检查默认浏览器设置后重试", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    c.setup(f);
    Service& s = f.Make();
    EXPECT_EQ(ErrText(s.StartCloudflareLogin()), c.want);
    EXPECT_EQ(f.auth->begins, c.begins);
    if (auto session = f.Session()) EXPECT_EQ(session->Cancels(), 1);  // its listener is closed
    EXPECT_TRUE(f.events.States().empty());
    if (c.begins) {
      EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-1")), "CLOUDFLARE_LOGIN_NOT_FOUND: 没有等待选择账号的登录");
    }
  }
}

TEST(SignIn, SecondStartWhileOneWaitsIsRefused) {
  SignInFixture f;
  Service& s = f.Make();
  auto id = s.StartCloudflareLogin();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "login-1");
  EXPECT_EQ(f.browser->Opened(), std::vector<std::string>{f.Session()->AuthURL()});
  ASSERT_TRUE(f.events.WaitFor(1));

  EXPECT_EQ(ErrText(s.StartCloudflareLogin()), "CLOUDFLARE_LOGIN_IN_PROGRESS: 已有 Cloudflare 登录正在进行");
  EXPECT_EQ(f.auth->begins, 1);
  f.Close();
  EXPECT_EQ(f.events.JSON(), std::vector<std::string>{SignInFixture::WaitingEvent("login-1")});
}

// Each way the browser step can end gives one final event, and a new sign-in may start after it.
TEST(SignIn, BrowserStepOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeSession&)> answer;  // empty: the browser never comes back
    std::string final_event;
    std::vector<std::string> completed;
  };
  const Case cases[] = {
      {"one account", [](FakeSession& s) { s.AnswerAccounts(1); },
       R"({"operationId":"login-1","state":"connected"})", {"acc-1"}},
      {"one account, store fails",
       [](FakeSession& s) {
         s.completeErr = AuthErr(auth::kCodeStoreUnavailable, "the system credential store is unavailable");
         s.AnswerAccounts(1);
       },
       R"({"operationId":"login-1","state":"error","code":"CREDENTIAL_STORE_UNAVAILABLE",)"
       R"("message":"CREDENTIAL_STORE_UNAVAILABLE: the system credential store is unavailable"})", {}},
      {"denied",
       [](FakeSession& s) {
         s.Answer(Fail(AuthErr(auth::kCodeDenied, "authorization was not granted: access_denied ")));
       },
       R"({"operationId":"login-1","state":"denied","code":"AUTH_OAUTH_DENIED",)"
       R"("message":"AUTH_OAUTH_DENIED: authorization was not granted: access_denied "})", {}},
      {"state mismatch",
       [](FakeSession& s) {
         s.Answer(Fail(AuthErr(auth::kCodeStateMismatch, "the authorization response did not match this login attempt")));
       },
       R"({"operationId":"login-1","state":"error","code":"AUTH_OAUTH_STATE_MISMATCH",)"
       R"("message":"AUTH_OAUTH_STATE_MISMATCH: the authorization response did not match this login attempt"})", {}},
      {"exchange refused, wrapped",
       [](FakeSession& s) {
         s.Answer(Fail(Wrap("login", AuthErr(auth::kCodeExchangeFailed, "Cloudflare refused the authorization code: x"))));
       },
       R"({"operationId":"login-1","state":"error","code":"AUTH_OAUTH_EXCHANGE_FAILED",)"
       R"("message":"AUTH_OAUTH_EXCHANGE_FAILED: login: AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare refused the authorization code: x"})", {}},
      // The exchange could not reach Cloudflare: the network's failure, which signing in again cannot mend.
      {"exchange without a network",
       [](FakeSession& s) {
         s.Answer(Fail(auth::NewAuthError(std::string(auth::kCodeExchangeFailed),
                                          "could not reach Cloudflare to exchange the authorization code; try again",
                                          Error::Make<http::TransportError>(http::FailureKind::kNetwork, 6,
                                                                            "POST https://dash.cloudflare.com/oauth2/token: Could not resolve host"))));
       },
       R"({"operationId":"login-1","state":"error","code":"NETWORK_UNAVAILABLE","message":"AUTH_OAUTH_EXCHANGE_FAILED: )"
       R"(could not reach Cloudflare to exchange the authorization code; try again"})", {}},
      {"the time limit as a bare error", [](FakeSession& s) { s.Answer(Fail(Wrap("wait", kErrDeadlineExceeded))); },
       R"({"operationId":"login-1","state":"timeout","code":"AUTH_OAUTH_TIMEOUT","message":"wait: context deadline exceeded"})", {}},
      {"failure without a code", [](FakeSession& s) { s.Answer(Fail("callback: broken pipe")); },
       R"({"operationId":"login-1","state":"error","message":"callback: broken pipe"})", {}},
      {"no account at all", [](FakeSession& s) { s.Answer(auth::LoginResult{}); },
       R"({"operationId":"login-1","state":"error","code":"AUTH_NO_ACCOUNT",)"
       R"("message":"AUTH_NO_ACCOUNT: this Cloudflare user has no account to deploy into"})", {}},
      {"browser never comes back", nullptr,
       R"({"operationId":"login-1","state":"timeout","code":"AUTH_OAUTH_TIMEOUT",)"
       R"("message":"AUTH_OAUTH_TIMEOUT: the browser did not finish authorizing in time"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    if (!c.answer) f.waitLimit = 50ms;
    Service& s = f.Make();
    ASSERT_TRUE(s.StartCloudflareLogin());
    if (c.answer) c.answer(*f.Session());
    ASSERT_TRUE(f.events.WaitFor(2));
    EXPECT_EQ(f.Session()->Completed(), c.completed);

    // Finished: the next sign-in starts; the old attempt sends nothing more.
    auto next = s.StartCloudflareLogin();
    EXPECT_EQ(ErrText(next), "ok");
    f.Close();
    const std::string ends = c.answer ? "2026-12-14T08:00:30Z" : "2026-12-14T08:00:00Z";  // 30 s, or 50 ms
    const std::vector<std::string> want = {SignInFixture::WaitingEvent("login-1", ends), c.final_event,
                                           SignInFixture::WaitingEvent("login-2", ends)};
    EXPECT_EQ(f.events.JSON(), want);
  }
}

TEST(SignIn, TwoAccountsAWrongChoiceThenARightOne) {
  SignInFixture f;
  Service& s = f.Make();
  ASSERT_TRUE(s.StartCloudflareLogin());
  // Before the browser step has ended there is nothing to choose from.
  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-1")),
            "AUTH_NOT_CONNECTED: this login has not finished authorizing");

  f.Session()->AnswerAccounts(2);
  ASSERT_TRUE(f.events.WaitFor(2));
  EXPECT_EQ(f.events.JSON()[1],
            R"({"operationId":"login-1","state":"select_account","accounts":[{"id":"acc-1","name":"Account 1"},)"
            R"({"id":"acc-2","name":"Account 2"}]})");

  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-3")),
            "AUTH_NO_ACCOUNT: the selected account is not in this authorization");
  EXPECT_EQ(f.events.States().size(), 2u);
  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount(" acc-2\n")), "ok");
  EXPECT_EQ(f.Session()->Completed(), std::vector<std::string>{"acc-2"});
  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-2")), "CLOUDFLARE_LOGIN_NOT_FOUND: 没有等待选择账号的登录");

  f.Close();
  EXPECT_EQ(f.events.States(), (std::vector<std::string>{"waiting_browser", "select_account", "connected"}));
  EXPECT_EQ(f.events.JSON()[2], R"({"operationId":"login-1","state":"connected"})");
  EXPECT_EQ(f.Session()->Cancels(), 0);
}

TEST(SignIn, NoAccountChosenInTime) {
  SignInFixture f;
  f.choiceLimit = 50ms;
  Service& s = f.Make();
  ASSERT_TRUE(s.StartCloudflareLogin());
  f.Session()->AnswerAccounts(2);
  ASSERT_TRUE(f.events.WaitFor(3));
  EXPECT_EQ(f.events.JSON()[2], R"({"operationId":"login-1","state":"timeout","code":"AUTH_OAUTH_TIMEOUT"})");
  EXPECT_EQ(f.Session()->Cancels(), 1);
  EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-1")), "CLOUDFLARE_LOGIN_NOT_FOUND: 没有等待选择账号的登录");
  EXPECT_TRUE(f.Session()->Completed().empty());
  f.Close();
  EXPECT_EQ(f.events.States().size(), 3u);
}

// The choice timer ends while the chosen account is being stored: the store's outcome decides.
TEST(SignIn, ChoiceTimerEndingWhileTheAccountIsStored) {
  struct Case {
    const char* name;
    Error completeErr;
    std::string want_confirm;
    std::string want_final;
  } cases[] = {
      {"stored", Error(), "ok", "connected"},
      {"refused", NewError("keychain busy"), "keychain busy", "timeout"},
  };
  for (const Case& c : cases) {
    SignInFixture f;
    // Far longer than the choice takes to be made, however loaded the machine.
    f.choiceLimit = 3s;
    Service& s = f.Make();
    ASSERT_TRUE(s.StartCloudflareLogin());
    f.Session()->AnswerAccounts(2);
    ASSERT_TRUE(f.events.WaitFor(2));
    // The timer started before the choice was offered, so it has surely ended once the limit has
    // passed since then: the store lasts until then, and the timer fires while it runs.
    const auto offered = std::chrono::steady_clock::now();
    f.Session()->completeErr = c.completeErr;
    f.Session()->whileCompleting = [&] { std::this_thread::sleep_until(offered + f.choiceLimit + 200ms); };
    EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-2")), c.want_confirm) << c.name;
    f.Close();
    EXPECT_EQ(f.events.States(), (std::vector<std::string>{"waiting_browser", "select_account", c.want_final}))
        << c.name;
    EXPECT_EQ(f.Session()->Cancels(), c.want_final == "connected" ? 0 : 1) << c.name;
  }
}

TEST(SignIn, CancelEndsTheAttemptForGood) {
  struct Case {
    const char* name;
    int accounts;  // 0: cancelled while the browser step runs; 2: while the choice is open
  };
  for (const Case& c : {Case{"waiting for the browser", 0}, Case{"waiting for the choice", 2}}) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    // Far longer than the cancels below take to be made, however loaded the machine; a timer left
    // running would fire during the wait at the end.
    f.choiceLimit = 2s;
    Service& s = f.Make();
    auto id = s.StartCloudflareLogin();
    ASSERT_TRUE(id);
    size_t before = 1;
    if (c.accounts) {
      f.Session()->AnswerAccounts(c.accounts);
      ASSERT_TRUE(f.events.WaitFor(++before));
    }

    EXPECT_EQ(ErrText(s.CancelCloudflareLogin("login-9")), "CLOUDFLARE_LOGIN_NOT_FOUND: 登录操作不存在或已结束");
    EXPECT_EQ(ErrText(s.CancelCloudflareLogin("")), "CLOUDFLARE_LOGIN_NOT_FOUND: 登录操作不存在或已结束");
    EXPECT_EQ(f.Session()->Cancels(), 0);
    EXPECT_EQ(ErrText(s.CancelCloudflareLogin("  " + *id + "\t")), "ok");
    EXPECT_EQ(f.Session()->Cancels(), 1);
    EXPECT_EQ(ErrText(s.CancelCloudflareLogin(*id)), "CLOUDFLARE_LOGIN_NOT_FOUND: 登录操作不存在或已结束");
    EXPECT_EQ(ErrText(s.ConfirmCloudflareAccount("acc-1")), "CLOUDFLARE_LOGIN_NOT_FOUND: 没有等待选择账号的登录");

    // A browser that comes back late, and the choice limit passing, change nothing.
    f.Session()->AnswerAccounts(1);
    ASSERT_TRUE(f.Session()->WaitReturned());
    std::this_thread::sleep_for(f.choiceLimit + 200ms);
    f.Close();
    EXPECT_EQ(f.events.JSON().size(), before + 1);
    EXPECT_EQ(f.events.JSON().back(), R"({"operationId":"login-1","state":"cancelled"})");
    EXPECT_TRUE(f.Session()->Completed().empty());
  }
}

// A cancel that comes as the browser step ends, before the wait has acted on it, leaves
// nothing behind: no account stored, no account choice offered, no timer, no late event.
TEST(SignIn, CancelJustAsTheBrowserStepEnds) {
  for (int accounts : {1, 2}) {
    SCOPED_TRACE(accounts);
    SignInFixture f;
    f.choiceLimit = 20ms;
    f.auth->begin = [&f]() -> Expected<std::shared_ptr<auth::LoginSession>> {
      auto session = std::make_shared<FakeSession>();
      session->beforeWaitReturns = [&f] { EXPECT_EQ(ErrText(f.service->CancelCloudflareLogin("login-1")), "ok"); };
      std::lock_guard lock(f.mu);
      f.sessions.push_back(session);
      return session;
    };
    Service& s = f.Make();
    ASSERT_TRUE(s.StartCloudflareLogin());
    f.Session()->AnswerAccounts(accounts);
    ASSERT_TRUE(f.Session()->WaitReturned());
    std::this_thread::sleep_for(60ms);
    f.Close();
    EXPECT_EQ(f.events.States(), (std::vector<std::string>{"waiting_browser", "cancelled"}));
    EXPECT_TRUE(f.Session()->Completed().empty());
  }
}

// A service that goes away during a sign-in ends it quietly and waits for its thread.
TEST(SignIn, ClosingTheServiceEndsARunningSignIn) {
  SignInFixture f;
  Service& s = f.Make();
  ASSERT_TRUE(s.StartCloudflareLogin());
  f.Close();
  EXPECT_EQ(f.Session()->Cancels(), 1);
  EXPECT_TRUE(f.Session()->WaitReturned(0ms));
  EXPECT_EQ(f.events.States(), std::vector<std::string>{"waiting_browser"});
}

// --- connection, start-up state, Workers, deployment choice ----------------------------------------

TEST(SignIn, CloudflareStatusAndBootState) {
  struct Case {
    const char* name;
    ConnectionStatus status;
    std::optional<domain::Target> target;
    Error loadErr;
    std::string want;  // BootState's JSON or its error text
  };
  const Error storeErr = NewError("app: read settings.json: unexpected end of JSON input");
  const Case cases[] = {
      {"disconnected", {.Conn = {.State = "disconnected"}}, domain::Target{"acc-1", "bot"}, storeErr,
       R"({"connection":{"state":"disconnected"},"targetSelected":false,"targetMismatch":false,"targetName":"","pending":[]})"},
      {"reauth required: the target is not read",
       {.Conn = {.State = "reauth_required", .AccountID = "acc-1", .AccountName = "Acme"}},
       domain::Target{"acc-1", "bot"}, storeErr,
       R"({"connection":{"state":"reauth_required","accountId":"acc-1","accountName":"Acme"},"targetSelected":false,)"
       R"("targetMismatch":false,"targetName":"","pending":[]})"},
      {"keychain unavailable",
       {.Conn = {.State = "unavailable"}, .Err = AuthErr(auth::kCodeStoreUnavailable, "the system credential store is unavailable")},
       std::nullopt, Error(),
       R"({"connection":{"state":"unavailable"},"targetSelected":false,"targetMismatch":false,"targetName":"","pending":[]})"},
      {"status failed without a state", {.Err = NewError("boom")}, std::nullopt, Error(),
       R"({"connection":{"state":"unavailable"},"targetSelected":false,"targetMismatch":false,"targetName":"","pending":[]})"},
      {"connected, nothing selected", {.Conn = {.State = "connected", .AccountID = "acc-1"}}, std::nullopt, Error(),
       R"({"connection":{"state":"connected","accountId":"acc-1"},"targetSelected":false,"targetMismatch":false,)"
       R"("targetName":"","pending":[]})"},
      {"connected, own target", {.Conn = {.State = "connected", .AccountID = "acc-1"}}, domain::Target{"acc-1", "bot"},
       Error(),
       R"({"connection":{"state":"connected","accountId":"acc-1"},"targetSelected":true,"targetMismatch":false,)"
       R"("targetName":"bot","pending":[]})"},
      {"connected, target of another account", {.Conn = {.State = "connected", .AccountID = "acc-1"}},
       domain::Target{"ACC-1", "bot"}, Error(),
       R"({"connection":{"state":"connected","accountId":"acc-1"},"targetSelected":false,"targetMismatch":true,)"
       R"("targetName":"","pending":[]})"},
      {"connected, settings unreadable", {.Conn = {.State = "connected", .AccountID = "acc-1"}}, std::nullopt, storeErr,
       "app: read settings.json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    f.auth->status = c.status;
    f.store->target = c.target;
    f.store->loadErr = c.loadErr;
    Service& s = f.Make();
    auto boot = s.BootState();
    EXPECT_EQ(boot ? *ToJSON(*boot) : boot.error().Text(), c.want);
    auto status = s.CloudflareStatus();
    ASSERT_TRUE(status);
    if (boot) EXPECT_EQ(*ToJSON(*status), *ToJSON(boot->connection));
  }
}

class FakeScripts final : public ScriptLister {
 public:
  std::vector<cloudflare::ScriptSummary> scripts;
  Error err;
  std::vector<std::string> asked;
  Expected<std::vector<cloudflare::ScriptSummary>> ListScripts(const Context&, const std::string& account) override {
    asked.push_back(account);
    if (err) return std::unexpected(err);
    return scripts;
  }
};

TEST(SignIn, ListWorkers) {
  struct Case {
    const char* name;
    std::function<void(SignInFixture&, FakeScripts&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"sorted by name in byte order",
       [](SignInFixture&, FakeScripts& l) {
         l.scripts = {{"bot_b", "2026-01-02T03:04:05Z", ""}, {"bot-b", "", "v2"}, {"a", "", ""}, {"bot", "", ""}};
       },
       R"([{"name":"a"},{"name":"bot"},{"name":"bot-b","migrationTag":"v2"},)"
       R"({"name":"bot_b","modifiedOn":"2026-01-02T03:04:05Z"}])"},
      {"an account without Workers", [](SignInFixture&, FakeScripts&) {}, "[]"},
      {"listing fails", [](SignInFixture&, FakeScripts& l) { l.err = NewError("cloudflare: 403 Forbidden"); },
       "cloudflare: 403 Forbidden"},
      {"not connected", [](SignInFixture& f, FakeScripts&) { f.auth->status.Conn.State = "reauth_required"; },
       "AUTH_REQUIRED: 请先连接 Cloudflare 账户"},
      {"no lister", [](SignInFixture& f, FakeScripts&) { f.tweak = [](ServiceDeps& d) { d.scripts = nullptr; }; },
       "SERVICE_UNAVAILABLE: 应用服务未完成初始化"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    auto lister = std::make_shared<FakeScripts>();
    f.tweak = [lister](ServiceDeps& d) { d.scripts = lister; };
    c.setup(f, *lister);
    auto workers = f.Make().ListWorkers();
    EXPECT_EQ(workers ? *ToJSON(*workers) : workers.error().Text(), c.want);
  }
}

TEST(SignIn, SelectDeployment) {
  struct Case {
    const char* name;
    std::string worker;
    std::function<void(SignInFixture&)> setup;
    std::string want;
    std::optional<domain::Target> stored;
  };
  const std::string invalid = "INVALID_REQUEST: Worker 名称无效";
  const Case cases[] = {
      {"trimmed", " my-bot_2\n", nullptr, "ok", domain::Target{"acc-1", "my-bot_2"}},
      {"upper case", "My-Bot", nullptr, invalid, std::nullopt},
      {"blank", "  ", nullptr, invalid, std::nullopt},
      {"64 characters", std::string(64, 'a'), nullptr, invalid, std::nullopt},
      {"a dot", "my.bot", nullptr, invalid, std::nullopt},
      {"not connected", "bot", [](SignInFixture& f) { f.auth->status.Conn.State = "disconnected"; },
       "AUTH_REQUIRED: 请先连接 Cloudflare 账户", std::nullopt},
      {"no store", "bot", [](SignInFixture& f) { f.store = nullptr; }, "SERVICE_UNAVAILABLE: 应用服务未完成初始化",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    if (c.setup) c.setup(f);
    EXPECT_EQ(ErrText(f.Make().SelectDeployment(c.worker)), c.want);
    if (f.store) EXPECT_EQ(f.store->target, c.stored);
  }
}

class FailingCache final : public SnapshotCache {
 public:
  Status Clear() override { return Fail("app: remove cache.json: permission denied"); }
  std::optional<CachedPart> LoadConfig(const domain::Target&) override { return std::nullopt; }
  std::optional<CachedPart> LoadStatus(const domain::Target&) override { return std::nullopt; }
  Status SaveConfig(const domain::Target&, const json::Value&, SysTime) override { return Ok(); }
  Status SaveStatus(const domain::Target&, const json::Value&, SysTime) override { return Ok(); }
};

TEST(SignIn, DisconnectFailuresAndTheCache) {
  {
    SignInFixture f;
    f.auth->disconnectErr = AuthErr(auth::kCodeStoreFailure, "cannot access the system credential store");
    EXPECT_EQ(ErrText(f.Make().DisconnectCloudflare()),
              "CREDENTIAL_STORE_FAILURE: cannot access the system credential store");
  }
  SignInFixture f;
  f.tweak = [](ServiceDeps& d) { d.cache = std::make_shared<FailingCache>(); };
  EXPECT_EQ(ErrText(f.Make().DisconnectCloudflare()), "ok");
  auto records = f.logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "app: clear snapshot cache");
  EXPECT_NE(f.logs.Dump().find("permission denied"), std::string::npos);
}

}  // namespace
}  // namespace plumtide::app
