// The service's chat-entry operations over the real entry service and login loop; the WeChat
// service, Telegram and the publish service are stand-ins. The login runs on its own thread, so
// these tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "app/dispatch.h"
#include "app/entries_ops.h"
#include "app/service.h"
#include "domain/error.h"
#include "support/telegramemu/telegram_emu.h"
#include "support/wait.h"
#include "config_fakes.h"
#include "service_fakes.h"
#include "base/text.h"

namespace plumtide::app {
namespace {

using namespace plumtide::app::testing;
using plumtide::testing::Eventually;

// Lets a test hold a thread at a point and release it once.
class Gate {
 public:
  void Open(int n = 1) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  // Waits for an opening; gives false when ctx ended first.
  bool Pass(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (open_ == 0) {
      if (ctx.Done()) {
        --waiting_;
        return false;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --open_;
    --waiting_;
    return true;
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  int waiting_ = 0;
};

// The iLink service as the login loop sees it: QR codes and the answers of their polls.
class ScriptedILink final : public wechat::LoginClient {
 public:
  explicit ScriptedILink(std::vector<std::string> polls) : polls_(polls.begin(), polls.end()) {}
  Expected<wechat::QRCode> GetBotQRCode(const Context&) const override {
    std::lock_guard lock(mu_);
    ++codes_;
    return wechat::QRCode{"code-" + std::to_string(codes_), "img-" + std::to_string(codes_)};
  }
  Expected<wechat::QRStatus> GetQRStatus(const Context&, const std::string&) const override {
    std::lock_guard lock(mu_);
    std::string state = polls_.front();
    if (polls_.size() > 1) polls_.pop_front();
    if (state == "fail") return Fail(NewError("wechat: busy"));
    json::Value raw = json::Value::Object();
    raw.Set("status", json::Value::String(state));
    for (auto [k, v] : {std::pair{"bot_token", "wx-token-secret-0001"}, {"baseurl", "https://api.ilink.test"},
                        {"ilink_bot_id", "bot@im"}, {"ilink_user_id", "owner@im"}}) {
      raw.Set(k, json::Value::String(v));
    }
    return wechat::QRStatus{state, std::move(raw)};
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> polls_;
  mutable int codes_ = 0;
};

class GatedPublish final : public PublishService {
 public:
  ResultOrError answer{.Res = {.OperationID = "op-7", .DeploymentID = "dep-7", .VersionID = "v-7", .State = "published"}};
  Gate gate;
  bool gated = false;
  std::atomic<int> applies{0};
  std::atomic<bool> ctxDone{false};
  ResultOrError Abandon(const Context&, const std::string&) override { return {}; }
  ResultOrError Resume(const Context&, const std::string&) override { return {}; }
  StepsOrError Preview(const Context&, const domain::Target&, const domain::Change&) override { return {}; }
  ResultOrError Apply(const Context& ctx, const domain::Target&, const domain::Change&) override {
    if (gated) gate.Pass(Background());
    ctxDone = ctx.Done();
    ++applies;
    return answer;
  }
};

class EntriesOpsTest : public ::testing::Test {
 protected:
  EntriesOpsTest() {
    store->target = domain::Target{.AccountID = "acc-1", .ScriptName = "plumtide"};
    snapshots->snapshot.Fingerprint = std::string(64, 'a');
    snapshots->snapshot.SettingsJSON = R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"}]})";
    snapshots->snapshot.SecretNames = {"TELEGRAM_BOT_TOKEN"};
    api.AddBot(kToken, "owner_bot");
  }

  // The service with a login over `ilink` whose every poll waits for one opening of `polls`.
  std::unique_ptr<Service> Make(std::vector<std::string> answers = {"wait"}, bool with_entries = true) {
    ilink = std::make_shared<ScriptedILink>(std::move(answers));
    std::shared_ptr<ScriptedILink> client = ilink;
    wechat::LoginFunc login = [this, client](const Context& ctx, wechat::StatusCallback status) {
      return wechat::LoginWith(
          ctx, *client, [this](const Context& c, std::chrono::milliseconds) -> Status {
            return polls.Pass(c) ? Ok() : Fail(c.Err());
          },
          status, [](std::string_view url) { return wechat::IsTrustedBaseURLFor(url, "ilink.test"); });
    };
    auto publisher = NewEntryPublisher(publish);
    auto reader = NewEntrySnapshots(snapshots);
    ServiceDeps d;
    d.auth = FakeAuth::Connected("acc-1");
    d.store = store;
    d.release = std::make_shared<FakeRelease>();
    if (with_entries) {
      d.entries = NewEntriesAdapter(entries::NewEntryService(
          {.publisher = publisher,
           .snapshots = reader,
           .selector = std::make_shared<entries::ActiveChannelSelector>(publisher, reader),
           .login = login,
           .telegram = entries::TelegramClients({.base_url = api.BaseURL()}),
           .wechatDomain = "ilink.test",
           .logger = std::make_shared<log::Logger>(logs.sink())}));
    }
    d.emitLogin = [this](const LoginStatusDTO& e) {
      std::lock_guard lock(mu);
      events.push_back(e.operationId + "|" + e.state + "|" + e.qrContent + "|" + e.message + "|" + e.code);
    };
    d.newOpID = [this]() -> Expected<std::string> { return "login-" + std::to_string(++ids); };
    return std::make_unique<Service>(std::move(d));
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  bool WaitEvents(size_t n) {
    return Eventually([&] { return Events().size() >= n; });
  }
  // Waits for an event of one of the final states.
  bool WaitFinal() {
    return Eventually([&] {
      for (const std::string& e : Events()) {
        const std::string state = text::Split(e, '|')[1];
        if (state == "published" || state == "publish_failed" || state == "error" || state == "cancelled") return true;
      }
      return false;
    });
  }
  // Waits until the login sits in its poll wait.
  bool AtPoll() { return Eventually([&] { return polls.Waiting(); }); }

  static constexpr char kToken[] = "123123123:AAbbCCddEEffGGhhIIjjKKll";
  plumtide::testing::TelegramEmulator api;
  std::shared_ptr<FakeTargetStore> store = std::make_shared<FakeTargetStore>();
  std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
  std::shared_ptr<GatedPublish> publish = std::make_shared<GatedPublish>();
  std::shared_ptr<ScriptedILink> ilink;
  Gate polls;
  log::MemorySink logs;
  std::mutex mu;
  std::vector<std::string> events;
  int ids = 0;
};

TEST_F(EntriesOpsTest, WeChatLoginFromQRCodeToPublishedCredentials) {
  auto s = Make({"wait", "scaned", "confirmed"});
  auto id = s->StartWeChatLogin();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "login-1");
  ASSERT_TRUE(WaitEvents(1));
  polls.Open(3);
  ASSERT_TRUE(WaitEvents(4));
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "login-1|wait|img-1|请使用微信扫描二维码|",
                          "login-1|scaned|img-1|已扫码，请在手机上确认|",
                          "login-1|confirmed|img-1|已确认登录|",
                          "op-7|published||登录成功，微信凭据已发布|",
                      }));
  EXPECT_EQ(publish->applies, 1);
  // The next login is accepted once this one ended.
  ASSERT_TRUE(Eventually([&] { return s->StartWeChatLogin().has_value(); }));
}

TEST_F(EntriesOpsTest, OneLoginAtATime) {
  auto s = Make();
  ASSERT_TRUE(s->StartWeChatLogin());
  auto second = s->StartWeChatLogin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "LOGIN_IN_PROGRESS: 已有微信登录正在进行");
  EXPECT_EQ(s->CancelWeChatLogin("login-2").error().Text(), "LOGIN_NOT_FOUND: 登录操作不存在或已结束");
  // A restart of a login waiting for its scan: the cancel answers once the login has ended, so the
  // start right after it is accepted.
  ASSERT_TRUE(AtPoll());
  ASSERT_TRUE(s->CancelWeChatLogin("  login-1\n"));
  auto again = s->StartWeChatLogin();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "login-3");
  // The cancelled login had ended (its last event sent) before the new one started.
  auto got = Events();
  auto cancelled = std::find(got.begin(), got.end(), "login-1|cancelled|img-1|登录已取消|");
  ASSERT_NE(cancelled, got.end());
  EXPECT_TRUE(std::none_of(got.begin(), cancelled, [](const std::string& e) { return e.starts_with("login-3|"); }));
}

// A cancel at each point of the QR phase gives exactly one "cancelled" event, the login's own.
TEST_F(EntriesOpsTest, CancelAtEachPointGivesOneCancelledEvent) {
  struct Case {
    std::string name;
    int pollsFirst;  // polls let through before the cancel
    std::vector<std::string> answers;
    std::vector<std::string> want;
  } cases[] = {
      {"right after the start", -1, {"wait"}, {}},
      {"while the first code waits", 0, {"wait"}, {"wait"}},
      {"after a scan", 1, {"scaned"}, {"wait", "scaned"}},
      {"after an expiry", 1, {"expired", "wait"}, {"wait", "expired", "wait"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    auto s = Make(c.answers);
    auto id = s->StartWeChatLogin();
    ASSERT_TRUE(id) << c.name;
    if (c.pollsFirst >= 0) {
      ASSERT_TRUE(AtPoll()) << c.name;
      polls.Open(c.pollsFirst);
      ASSERT_TRUE(WaitEvents(c.want.size())) << c.name;
      ASSERT_TRUE(Eventually([&] { return c.pollsFirst == 0 || polls.Waiting(); })) << c.name;
    }
    ASSERT_TRUE(s->CancelWeChatLogin(*id)) << c.name;
    s.reset();  // waits for the login's thread
    std::vector<std::string> states;
    int cancelled = 0;
    for (const std::string& e : Events()) {
      std::string state = text::Split(e, '|')[1];
      if (state == "cancelled") {
        ++cancelled;
        EXPECT_TRUE(e.starts_with(*id + "|cancelled|") && e.ends_with("|登录已取消|")) << c.name << ": " << e;
        continue;
      }
      states.push_back(state);
    }
    EXPECT_EQ(cancelled, 1) << c.name;
    // The first case may see the first report before the cancel reached the loop.
    if (c.pollsFirst >= 0) {
      EXPECT_EQ(states, c.want) << c.name;
    }
    EXPECT_EQ(publish->applies, 0) << c.name;
  }
}

TEST_F(EntriesOpsTest, AfterTheConfirmationTheLoginCannotBeCancelled) {
  publish->gated = true;
  auto s = Make({"confirmed"});
  auto id = s->StartWeChatLogin();
  ASSERT_TRUE(id);
  ASSERT_TRUE(AtPoll());
  polls.Open();
  ASSERT_TRUE(Eventually([&] { return publish->gate.Waiting(); }));
  auto cancel = s->CancelWeChatLogin(*id);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Text(), "LOGIN_NOT_FOUND: 登录操作不存在或已结束");
  publish->gate.Open();
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(Events().back(), "op-7|published||登录成功，微信凭据已发布|");
  EXPECT_FALSE(publish->ctxDone);
}

TEST_F(EntriesOpsTest, FinalEventsOfFailedLogins) {
  const Error conflict = domain::NewCodedError("CONFIG_CONFLICT", "the configuration changed");
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    ResultOrError publishAnswer;
    std::string want;
  } cases[] = {
      {"publish failed with a code", {"confirmed"}, {{.OperationID = "op-8", .State = "failed"}, Wrap("publish", conflict)},
       "op-8|publish_failed||CONFIG_CONFLICT；可在恢复操作中继续|CONFIG_CONFLICT"},
      {"publish failed without a code", {"confirmed"},
       {{.OperationID = "op-9", .State = "unknown"}, NewError("deployment: timeout wx-token-secret-0001")},
       "op-9|publish_failed||凭据发布失败；可在恢复操作中继续|"},
      {"publish refused before its journal", {"confirmed"}, {{}, conflict}, "login-1|error||登录失败，请重试|CONFIG_CONFLICT"},
      {"the service failed", {"fail"}, {}, "login-1|error||登录失败，请重试|"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    ids = 0;
    publish->answer = c.publishAnswer;
    auto s = Make(c.answers);
    ASSERT_TRUE(s->StartWeChatLogin()) << c.name;
    ASSERT_TRUE(AtPoll()) << c.name;
    polls.Open();
    ASSERT_TRUE(WaitFinal()) << c.name;
    s.reset();
    auto got = Events();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), c.want) << c.name;
    for (const std::string& e : got) EXPECT_EQ(e.find("wx-token-secret"), std::string::npos) << c.name;
  }
}

TEST_F(EntriesOpsTest, GuardsComeFirst) {
  store->target.reset();
  auto s = Make();
  EXPECT_EQ(s->StartWeChatLogin().error().Text(), "TARGET_NOT_SELECTED: 请先选择一个 Worker 部署");
  EXPECT_EQ(s->ConnectTelegram(kToken).err.Text(), "TARGET_NOT_SELECTED: 请先选择一个 Worker 部署");
  EXPECT_EQ(s->SelectEntry("wechat").err.Text(), "TARGET_NOT_SELECTED: 请先选择一个 Worker 部署");
  EXPECT_EQ(s->CancelWeChatLogin("login-1").error().Text(), "LOGIN_NOT_FOUND: 登录操作不存在或已结束");
  store->target = domain::Target{.AccountID = "acc-1", .ScriptName = "plumtide"};
  auto bare = Make({"wait"}, false);
  for (const std::string& text : {bare->StartWeChatLogin().error().Text(), bare->ConnectTelegram(kToken).err.Text(),
                                  bare->SelectEntry("wechat").err.Text()}) {
    EXPECT_EQ(text, "SERVICE_UNAVAILABLE: 应用服务未完成初始化");
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(EntriesOpsTest, TelegramThroughThePageCall) {
  auto s = Make();
  CallResult ok = Dispatch(*s, "Service.ConnectTelegram", std::string(R"([" )") + kToken + R"( "])");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.result, R"({"operationId":"op-7","deploymentId":"dep-7","versionId":"v-7","state":"published","workerName":"plumtide"})");
  EXPECT_FALSE(api.HasWebhook(kToken));
  // A token the API refuses is hidden as the page sent it.
  const std::string refused = "555555555:QQwwEEqqWWeeQQwwEEqqWWee";
  api.Script({401, R"({"ok":false,"description":"Unauthorized: )" + refused + R"("})"});
  CallResult bad = Dispatch(*s, "Service.ConnectTelegram", "[\"" + refused + "\"]");
  ASSERT_FALSE(bad.ok);
  // Telegram's refusal has its own code; its text stays for the page's details.
  EXPECT_EQ(bad.error, "TELEGRAM_TOKEN_REJECTED: telegram: getMe failed (HTTP 401): Unauthorized: <redacted>");
  EXPECT_EQ(publish->applies, 1);
  // A token of the wrong shape (or none) is named for the page by its own code.
  for (const std::string& arg : {std::string(R"(["12345:short"])"), std::string(R"(["  "])")}) {
    CallResult shape = Dispatch(*s, "Service.ConnectTelegram", arg);
    ASSERT_FALSE(shape.ok) << arg;
    EXPECT_TRUE(shape.error.starts_with("TELEGRAM_TOKEN_INVALID: telegram: bot token ")) << shape.error;
  }
  EXPECT_EQ(publish->applies, 1);
}

TEST_F(EntriesOpsTest, SelectEntryThroughThePageCall) {
  auto s = Make();
  CallResult same = Dispatch(*s, "Service.SelectEntry", R"(["Telegram"])");
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(same.result, R"({"state":"unchanged","channel":"telegram","configured":true})");
  CallResult other = Dispatch(*s, "Service.SelectEntry", R"([" WeChat "])");
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.result,
            R"({"operationId":"op-7","deploymentId":"dep-7","versionId":"v-7","state":"published","channel":"wechat",)"
            R"("configured":false,"warning":"所选入口尚未配置；选择已保存，但不会自动改用另一个入口。"})");
  CallResult bad = Dispatch(*s, "Service.SelectEntry", R"(["sms"])");
  EXPECT_EQ(bad.error, "INVALID_ENTRY_CHANNEL: app: entry must be telegram or wechat");
  EXPECT_FALSE(bad.record);
  EXPECT_EQ(publish->applies, 1);
  // A publish whose outcome is open answers with its record, so the page can continue it.
  publish->answer = {.Res = {.OperationID = "op-8", .State = "unknown"},
                     .Err = Coded("UPLOAD_REJECTED", "the activation's answer was lost")};
  snapshots->snapshot.SettingsJSON = R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":"wechat"}]})";
  CallResult open = Dispatch(*s, "Service.SelectEntry", R"(["telegram"])");
  ASSERT_FALSE(open.ok);
  EXPECT_EQ(open.error, "UPLOAD_REJECTED: the activation's answer was lost");
  ASSERT_TRUE(open.record);
  EXPECT_EQ(*open.record, R"({"operationId":"op-8","state":"unknown","channel":"telegram","configured":true})");
}

}  // namespace
}  // namespace plumtide::app
