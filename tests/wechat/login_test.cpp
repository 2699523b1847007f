/*
 * Drives the login loop with scripted answers and compares its status reports, its calls and its
 * final result, then runs a whole login against a loopback emulator. In the table test, each case
 * loads its answers into the scripted service, LoginWith takes them through code fetches, waits
 * and polls, and a callback flattens each report into a string. The service holds the cancel
 * function of the same context that LoginWith receives, which is how a scripted call can cancel
 * the login in progress.
 */
#include "wechat/login.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/text.h"
#include "support/wechatemu/wechat_emu.h"

namespace plumtide::wechat {
namespace {

constexpr std::string_view kDomain = "ilink.test";

// A scripted iLink service: each call takes the next answer; `cancelAt` names the call
// ("code#1", "sleep#2", "status#1" during the call, "status#1+" right after it answered) at
// which the login's context is cancelled.
class ScriptedService final : public LoginClient {
 public:
  struct Answer {
    std::string state;  // a status, or "" for `err`
    Error err;
    std::map<std::string, std::string> fields;  // extra members of a confirmed status
  };
  // Polls take answers from the front without testing for an empty queue, so a script must hold
  // one for each poll that is not cancelled during the call.
  std::deque<Answer> statuses;
  std::deque<Error> codeErrors;  // a non-empty one fails that fetch
  std::string cancelAt;
  CancelFunc cancel;
  // Holds the bare kind without its number, so the order check can compare neighbours such as
  // "sleep", "status". It is mutable because the overridden methods are const.
  mutable std::vector<std::string> calls;

  Expected<QRCode> GetBotQRCode(const Context& ctx) const override {
    // Counting comes before the cancel test, so a cancelled fetch is still numbered and recorded.
    const std::string tag = Count("code");
    if (tag == cancelAt) {
      cancel();
      return Fail(ctx.Err());
    }
    // With no queued error the fetch succeeds, and so does one whose queued error is empty. A
    // queue of an empty error and then a real one would fail only the second fetch.
    Error err = codeErrors.empty() ? Error() : codeErrors.front();
    if (!codeErrors.empty()) const_cast<std::deque<Error>&>(codeErrors).pop_front();
    if (err) return Fail(err);
    // The fetch number becomes part of the code, so a report shows which code it belongs to: after
    // one expiry the reports carry "img-2".
    const std::string n = std::to_string(codes_);
    return QRCode{"code-" + n, "img-" + n};
  }
  Expected<QRStatus> GetQRStatus(const Context& ctx, const std::string&) const override {
    const std::string tag = Count("status");
    if (tag == cancelAt) {
      cancel();
      return Fail(ctx.Err());
    }
    auto& q = const_cast<std::deque<Answer>&>(statuses);
    Answer a = q.front();
    q.pop_front();
    // Here the context is cancelled but the answer is still returned, so the loop receives a valid
    // status with a dead context. The table expects "cancelled" in that case, even when the answer
    // was a confirmation.
    if (tag + "+" == cancelAt) cancel();
    if (a.err) return Fail(a.err);
    json::Value raw = json::Value::Object();
    raw.Set("status", json::Value::String(a.state));
    for (const auto& [k, v] : a.fields) raw.Set(k, json::Value::String(v));
    return QRStatus{a.state, std::move(raw)};
  }
  // Replaces the real wait: it checks the requested interval and returns at once, so the table
  // runs without delays. After a cancel it returns the context's error, as an interrupted wait
  // would.
  Status Sleep(const Context& ctx, std::chrono::milliseconds d) {
    EXPECT_EQ(d, kPollInterval);
    if (Count("sleep") == cancelAt) cancel();
    return ctx.Err() ? Fail(ctx.Err()) : Ok();
  }

 private:
  // Numbers calls separately for each kind, starting at 1. In the sequence code, sleep, status,
  // sleep the last tag is "sleep#2", whatever came between.
  std::string Count(const std::string& kind) const {
    int& n = counts_[kind];
    ++n;
    if (kind == "code") codes_ = n;
    calls.push_back(kind);
    return kind + "#" + std::to_string(n);
  }
  mutable std::map<std::string, int> counts_;
  mutable int codes_ = 0;
};

ScriptedService::Answer S(std::string state) { return {std::move(state), Error(), {}}; }
ScriptedService::Answer Confirmed(std::map<std::string, std::string> fields) {
  return {"confirmed", Error(), std::move(fields)};
}
const std::map<std::string, std::string> kGood = {{"bot_token", "secret-bot-token"},
                                                  {"baseurl", "https://api.ilink.test"},
                                                  {"ilink_bot_id", "bot@im"},
                                                  {"ilink_user_id", "owner@im"}};
// Copies the good fields and changes one. An empty value erases the key, so With("bot_token", "")
// tests an absent member, not an empty string.
std::map<std::string, std::string> With(std::string key, std::string value) {
  auto f = kGood;
  if (value.empty()) {
    f.erase(key);
  } else {
    f[key] = value;
  }
  return f;
}

// Reports as "state|message|qr".
TEST(WeChatLoginLoop, ReportsEachStepAndEndsOnce) {
  const Error apiErr = NewError("wechat: busy");
  // Only the address matters: the checks below compare c.want with &canceled and then test for
  // kErrCanceled, never for this empty value.
  const Error canceled;  // marks "the context's error"
  struct Case {
    std::string name;
    std::vector<ScriptedService::Answer> statuses;
    std::string cancelAt;
    // The first "wait" is reported once a code has been fetched. "wait" answers before a scan add
    // no report, while one after a scan does, with a different message. A third expiry ends the
    // login, so no "img-4" appears. A cancel during a code fetch reports empty QR content, even
    // when an earlier code had been shown.
    std::vector<std::string> reports;
    const Error* want;  // null: success; &canceled: the context's error
    std::vector<Error> codeErrors = {};
  } cases[] = {
      {"wait, scan, confirm",
       {S("wait"), S("wait"), S("scaned"), S("scaned"), S("wait"), Confirmed(kGood)},
       "",
       {"wait|请使用微信扫描二维码|img-1", "scaned|已扫码，请在手机上确认|img-1", "scaned|已扫码，请在手机上确认|img-1",
        "wait|等待扫码|img-1", "confirmed|已确认登录|img-1"},
       nullptr},
      {"expired three times",
       {S("wait"), S("expired"), S("expired"), S("expired")},
       "",
       {"wait|请使用微信扫描二维码|img-1", "expired|二维码已过期，正在刷新|img-1", "wait|请使用微信扫描二维码|img-2",
        "expired|二维码已过期，正在刷新|img-2", "wait|请使用微信扫描二维码|img-3", "expired|二维码已过期，正在刷新|img-3"},
       &kErrQRExpired},
      {"second code confirmed",
       {S("expired"), S("scaned"), Confirmed(kGood)},
       "",
       {"wait|请使用微信扫描二维码|img-1", "expired|二维码已过期，正在刷新|img-1", "wait|请使用微信扫描二维码|img-2",
        "scaned|已扫码，请在手机上确认|img-2", "confirmed|已确认登录|img-2"},
       nullptr},
      {"confirmed without a token", {Confirmed(With("bot_token", ""))}, "", {"wait|请使用微信扫描二维码|img-1"},
       &kErrMissingCredentials},
      {"confirmed without a user", {Confirmed(With("ilink_user_id", ""))}, "", {"wait|请使用微信扫描二维码|img-1"},
       &kErrMissingCredentials},
      {"confirmed with plain http", {Confirmed(With("baseurl", "http://api.ilink.test"))}, "",
       {"wait|请使用微信扫描二维码|img-1"}, &kErrUntrustedOrigin},
      {"confirmed with another domain", {Confirmed(With("baseurl", "https://evilink.test"))}, "",
       {"wait|请使用微信扫描二维码|img-1"}, &kErrUntrustedOrigin},
      {"poll fails", {{"", apiErr, {}}}, "", {"wait|请使用微信扫描二维码|img-1"}, &apiErr},
      {"code fetch fails", {}, "", {}, &apiErr, {apiErr}},
      {"cancelled while fetching the code", {}, "code#1", {"cancelled|登录已取消|"}, &canceled},
      {"cancelled in the first wait", {}, "sleep#1", {"wait|请使用微信扫描二维码|img-1", "cancelled|登录已取消|img-1"},
       &canceled},
      {"cancelled during a poll", {}, "status#1", {"wait|请使用微信扫描二维码|img-1", "cancelled|登录已取消|img-1"},
       &canceled},
      {"cancelled right after a scan", {S("scaned")}, "status#1+",
       {"wait|请使用微信扫描二维码|img-1", "cancelled|登录已取消|img-1"}, &canceled},
      {"cancelled after the scan, while waiting", {S("scaned")}, "sleep#2",
       {"wait|请使用微信扫描二维码|img-1", "scaned|已扫码，请在手机上确认|img-1", "cancelled|登录已取消|img-1"}, &canceled},
      {"cancelled right after the confirmation", {Confirmed(kGood)}, "status#1+",
       {"wait|请使用微信扫描二维码|img-1", "cancelled|登录已取消|img-1"}, &canceled},
      {"cancelled while fetching the second code", {S("expired")}, "code#2",
       {"wait|请使用微信扫描二维码|img-1", "expired|二维码已过期，正在刷新|img-1", "cancelled|登录已取消|"}, &canceled},
  };
  // Each case gets a new context and service, so call numbers restart at 1 and a cancel cannot
  // reach the next case.
  for (const Case& c : cases) {
    CancelableContext cc = WithCancel(Background());
    ScriptedService svc;
    svc.statuses.assign(c.statuses.begin(), c.statuses.end());
    svc.codeErrors.assign(c.codeErrors.begin(), c.codeErrors.end());
    svc.cancelAt = c.cancelAt;
    svc.cancel = cc.cancel;
    std::vector<std::string> reports;
    std::string id;
    auto creds = LoginWith(
        cc.ctx, svc, [&](const Context& ctx, std::chrono::milliseconds d) { return svc.Sleep(ctx, d); },
        [&](const LoginStatus& s) {
          // The first report fixes the ID and later ones must repeat it, also after an expired
          // code has been replaced.
          if (id.empty()) id = s.OperationID;
          EXPECT_EQ(s.OperationID, id) << c.name;
          reports.push_back(s.State + "|" + s.Message + "|" + s.QRContent);
        },
        [](std::string_view url) { return IsTrustedBaseURLFor(url, kDomain); });
    EXPECT_EQ(reports, c.reports) << c.name;
    // A failed code fetch ends the login with no report at all, which leaves the ID empty and its
    // length unchecked.
    if (!id.empty()) {
      EXPECT_EQ(id.size(), 32u) << c.name;
    }
    if (!c.want) {
      ASSERT_TRUE(creds) << c.name << ": " << creds.error().Text();
      EXPECT_EQ(creds->Token, "secret-bot-token");
      EXPECT_EQ(creds->BaseURL, "https://api.ilink.test");
      EXPECT_EQ(creds->AccountID, "bot@im");
      EXPECT_EQ(creds->UserID, "owner@im");
    } else if (c.want == &canceled) {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_TRUE(Is(creds.error(), kErrCanceled)) << c.name << ": " << creds.error().Text();
    } else {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_TRUE(Is(creds.error(), *c.want)) << c.name << ": " << creds.error().Text();
    }
    // Every poll waits its two seconds first.
    for (size_t i = 0; i < svc.calls.size(); ++i) {
      if (svc.calls[i] == "status") {
        EXPECT_EQ(svc.calls[i - 1], "sleep") << c.name;
      }
    }
  }
}

TEST(WeChatLoginLoop, ACancelledContextReportsBeforeAnyRequest) {
  CancelableContext cc = WithCancel(Background());
  cc.cancel();
  ScriptedService svc;
  std::vector<std::string> states;
  // No confirmation arrives in this test, so there is no base URL to judge and the trust check is
  // null.
  auto creds = LoginWith(
      cc.ctx, svc, [&](const Context& ctx, std::chrono::milliseconds d) { return svc.Sleep(ctx, d); },
      [&](const LoginStatus& s) { states.push_back(s.State); }, nullptr);
  EXPECT_TRUE(Is(creds.error(), kErrCanceled));
  EXPECT_EQ(states, std::vector<std::string>{"cancelled"});
  // The record covers waits as well as requests, so an empty one shows that the loop did not even
  // sleep.
  EXPECT_TRUE(svc.calls.empty());
}

// The whole login against the loopback service, with the real two-second polls.
TEST(WeChatLogin, SignsInAgainstTheService) {
  // Declared before the emulator that is built from it, so it is destroyed after it.
  testsupport::TestCA ca;
  testing::WeChatEmulator ilink(ca);
  ilink.ScriptCodes({{"scaned", "confirmed"}});
  LoginFunc login = NewLogin({.endpoint = ilink.Origin(), .domain = ilink.Host(), .ca_pem = ca.pem()});
  std::vector<std::string> states;
  auto start = std::chrono::steady_clock::now();
  auto creds = login(Background(), [&](const LoginStatus& s) { states.push_back(s.State); });
  ASSERT_TRUE(creds) << creds.error().Text();
  // Two scripted answers need two polls with a wait before each: 2 x 2000 ms = 4000 ms. It is only
  // a lower bound, since the requests add time of their own.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(states, (std::vector<std::string>{"wait", "scaned", "confirmed"}));
  EXPECT_EQ(creds->BaseURL, ilink.Origin());
  EXPECT_EQ(creds->Token, testing::WeChatEmulator::Confirmation{}.botToken);
  // Credentials naming an origin outside the domain are refused.
  ilink.ScriptCodes({{"confirmed"}});
  // Only the base URL changes. The other fields keep the defaults that the first login accepted,
  // so the refusal must come from the origin.
  ilink.SetConfirmation({.baseURL = "https://elsewhere.test"});
  // Calls the same login function a second time and without a report callback, so both reuse and a
  // null callback have to work.
  auto refused = login(Background(), nullptr);
  EXPECT_TRUE(Is(refused.error(), kErrUntrustedOrigin));
}

}  // namespace
}  // namespace plumtide::wechat
