/*
 * Runs the connect and select calls of the entry service against an in-memory world and a Telegram
 * emulator. The world is both snapshot reader and publisher: it hands out a scripted snapshot and
 * records the changes that reach it. A test therefore sets up the world, makes a call, and reads
 * the outcome, the recorded changes, the emulator's requests or the log. Connecting publishes one
 * secret and selecting publishes one variable, both based on the snapshot's fingerprint. The
 * failure tests also check how far a call got and that credentials are cut from error texts.
 */
#include "entries/entries.h"

#include <gtest/gtest.h>

#include <mutex>

#include "entries/channel.h"
#include "support/telegramemu/telegram_emu.h"

namespace plumtide::entries {
namespace {

using plumtide::testing::TelegramEmulator;

constexpr char kToken[] = "987654321:ZZyyXXwwVVuuTTssRRqqPP_-oo";
const domain::Target kTarget{.AccountID = "0123456789abcdef0123456789abcdef", .ScriptName = "plumtide"};

// An empty name gives settings without bindings, so no channel is active. Other names are pasted
// into the JSON without escaping, so they must be free of quotes and backslashes.
std::string Settings(const std::string& channel) {
  if (channel.empty()) return R"({"bindings":[]})";
  return R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":")" + channel + R"("}]})";
}

// The live Worker as the entries see it, and the publishes they ask for.
struct World : SnapshotReader, EntryPublisher {
  domain::Snapshot live{.SettingsJSON = Settings("telegram"), .Fingerprint = std::string(64, 'f')};
  Error readErr;
  PublishOutcome answer{{.OperationID = "op-1", .DeploymentID = "dep-1", .VersionID = "v-2", .State = "published"},
                        Error()};
  struct Applied {
    domain::Change change;
    // Sampled while Apply runs, so a test can tell whether the publish itself received a cancelled
    // context.
    bool ctxDone;
  };
  std::vector<Applied> applied;
  std::mutex mu;
  std::function<void()> onApply;

  Expected<domain::Snapshot> ReadSnapshot(const Context&, const domain::Target& t) override {
    EXPECT_EQ(t, kTarget);
    if (readErr) return Fail(readErr);
    return live;
  }
  // The change is recorded before the scripted answer is returned, even if that answer is a
  // failure, so an empty list means that Apply was not reached. The hook runs before the lock is
  // taken and may therefore lock mu itself.
  PublishOutcome Apply(const Context& ctx, const domain::Target& t, const domain::Change& change) override {
    EXPECT_EQ(t, kTarget);
    if (onApply) onApply();
    std::lock_guard lock(mu);
    applied.push_back({change, ctx.Done()});
    return answer;
  }
};

class EntriesTest : public ::testing::Test {
 protected:
  EntriesTest() {
    api.AddBot(kToken, "owner_bot");
    world = std::make_shared<World>();
  }
  // Each call builds a new service around the same world, so tests vary the world between calls.
  // Without snapshots only the service's own reader is missing; the selector still gets the world
  // as publisher and as reader.
  std::shared_ptr<EntryService> Service(wechat::LoginFunc login = nullptr, bool with_snapshots = true) {
    return NewEntryService({.publisher = world,
                            .snapshots = with_snapshots ? world : nullptr,
                            .selector = std::make_shared<ActiveChannelSelector>(world, world),
                            .login = std::move(login),
                            .telegram = TelegramClients({.base_url = api.BaseURL()}),
                            .wechatDomain = "ilink.test",
                            .logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug)});
  }
  TelegramEmulator api;
  std::shared_ptr<World> world;
  log::MemorySink logs;
};

TEST_F(EntriesTest, TelegramTokenIsTestedPublishedAndItsWebhookCleared) {
  PublishOutcome out = Service()->ConnectTelegram(Background(), kTarget, kToken);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(out.Result.State, "published");
  ASSERT_EQ(world->applied.size(), 1u);
  const domain::Change& c = world->applied[0].change;
  EXPECT_EQ(c.BaseFingerprint, world->live.Fingerprint);
  ASSERT_EQ(c.Secrets.size(), 1u);
  EXPECT_EQ(c.Secrets[0].Name, "TELEGRAM_BOT_TOKEN");
  EXPECT_EQ(c.Secrets[0].Operation, "replace");
  EXPECT_EQ(c.Secrets[0].Value(), kToken);
  EXPECT_TRUE(c.Vars.empty());
  EXPECT_FALSE(c.Patch.TelegramUserIDs || c.Patch.ButlerModel || c.Patch.TaskModel || c.Patch.CustomProviders || c.Patch.McpServers);
  // AddBot leaves the bot with a webhook, so its absence here means that the call removed it.
  EXPECT_FALSE(api.HasWebhook(kToken));
  // Exactly two requests, in this order: getMe tests the token first, and deleteWebhook comes
  // last.
  auto log = api.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].path.ends_with("/getMe"));
  EXPECT_TRUE(log[1].path.ends_with("/deleteWebhook"));
}

TEST_F(EntriesTest, TelegramFailuresPublishNothingAndHideTheToken) {
  const std::string unknown = "111111111:AAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The first service has neither publisher nor reader yet names the publisher, so that check
  // comes first. The rows expect an empty result along with the error, as no operation was
  // started.
  struct Case {
    std::string name;
    std::shared_ptr<EntryService> service;
    std::string token;
    std::string want;
  } cases[] = {
      {"no publisher", NewEntryService({}), kToken, "app: publication service is not wired"},
      {"no snapshot reader", Service(nullptr, false), kToken, "app: snapshot reader is not wired for Telegram"},
      {"empty token", Service(), "", "telegram: bot token is empty"},
      {"token the API refuses", Service(), unknown, "telegram: getMe failed (HTTP 401): Unauthorized"},
  };
  for (const Case& c : cases) {
    PublishOutcome out = c.service->ConnectTelegram(Background(), kTarget, c.token);
    EXPECT_EQ(out.Err.Text(), c.want) << c.name;
    EXPECT_EQ(out.Result, domain::Result{}) << c.name;
  }
  // A refusal that echoes the token.
  api.Script({400, std::string(R"({"ok":false,"description":"no bot )") + kToken + R"("})"});
  PublishOutcome echoed = Service()->ConnectTelegram(Background(), kTarget, kToken);
  // Only the token is cut out; the HTTP status and the rest of the description remain readable.
  EXPECT_EQ(echoed.Err.Text(), "telegram: getMe failed (HTTP 400): no bot <redacted>");
  EXPECT_TRUE(world->applied.empty());
}

TEST_F(EntriesTest, TelegramPublishOutcomes) {
  const Error cleanup = NewError("deployment: could not delete a pending secret");
  // The state decides, not the error. Once published, a leftover tidying error is not returned and
  // the webhook goes. An unknown state keeps the webhook although no error came with it, because
  // the token may not be live. The result itself is passed on unchanged in all three rows.
  struct Case {
    std::string name;
    PublishOutcome answer;
    std::string wantErr;
    bool webhookCleared;
  } cases[] = {
      {"unknown keeps the webhook", {{.OperationID = "op-2", .State = "unknown"}, Error()}, "", false},
      {"failure echoing the token",
       {{.OperationID = "op-3", .State = "failed"}, NewError(std::string("cloudflare: secret ") + kToken + " refused")},
       "cloudflare: secret <redacted> refused", false},
      {"published, tidying up failed", {{.OperationID = "op-4", .State = "published"}, cleanup}, "", true},
  };
  for (const Case& c : cases) {
    api.AddBot(kToken, "owner_bot");  // the webhook set again
    world->answer = c.answer;
    PublishOutcome out = Service()->ConnectTelegram(Background(), kTarget, kToken);
    EXPECT_EQ(out.Err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(out.Result, c.answer.Result) << c.name;
    EXPECT_EQ(!api.HasWebhook(kToken), c.webhookCleared) << c.name;
  }
}

// The token is already published when the removal fails, so the call still succeeds and leaves a
// single warning. The logged error is redacted just like a returned one.
TEST_F(EntriesTest, AFailedWebhookRemovalIsOnlyLogged) {
  api.FailDeleteWebhook(std::string("webhook of ") + kToken + " is locked");
  PublishOutcome out = Service()->ConnectTelegram(Background(), kTarget, kToken);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(records[0].message, "app: delete Telegram webhook");
  EXPECT_EQ(log::FormatAttrs(records[0].attrs),
            R"(error="telegram: deleteWebhook failed (HTTP 500): webhook of <redacted> is locked")");
}

// --- WeChat -----------------------------------------------------------------------------------

const wechat::Credentials kCreds{.Token = "wx-secret-token-1234", .BaseURL = "https://api.ilink.test",
                                 .AccountID = "bot@im", .UserID = "owner@im"};

// A login that reports the given states and then gives `result`; `during` runs before the last
// report.
wechat::LoginFunc ScriptedLogin(std::vector<std::string> states, Expected<wechat::Credentials> result,
                                std::function<void()> during = nullptr) {
  // Captured by copy, since the returned function outlives this call and its arguments. The
  // context is ignored, so a test with a cancelled one exercises the service's own check, not the
  // login's.
  return [=](const Context&, wechat::StatusCallback status) -> Expected<wechat::Credentials> {
    for (size_t i = 0; i < states.size(); ++i) {
      if (i + 1 == states.size() && during) during();
      if (status) status({"id", states[i], "img", "msg"});
    }
    return result;
  };
}

TEST_F(EntriesTest, WeChatCredentialsArePublishedAsOneSecret) {
  std::vector<std::string> relayed;
  PublishOutcome out = Service(ScriptedLogin({"wait", "scaned", "confirmed"}, kCreds))
                           ->ConnectWeChatWithStatus(Background(), kTarget,
                                                     [&](const wechat::LoginStatus& s) { relayed.push_back(s.State); });
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(relayed, (std::vector<std::string>{"wait", "scaned", "confirmed"}));
  ASSERT_EQ(world->applied.size(), 1u);
  const domain::Change& c = world->applied[0].change;
  EXPECT_EQ(c.BaseFingerprint, world->live.Fingerprint);
  ASSERT_EQ(c.Secrets.size(), 1u);
  EXPECT_EQ(c.Secrets[0].Name, "WECHAT_CREDENTIALS");
  // The credentials travel together as one JSON document in a single secret, so they are replaced
  // as a unit.
  EXPECT_EQ(c.Secrets[0].Value(), *kCreds.SecretJSON());
}

TEST_F(EntriesTest, CancellingAfterTheConfirmationDoesNotStopThePublish) {
  CancelableContext cc = WithCancel(Background());
  // The page cancels once the phone confirmed, before the publish starts.
  PublishOutcome out = Service(ScriptedLogin({"wait", "confirmed"}, kCreds, nullptr))
                           ->ConnectWeChatWithStatus(cc.ctx, kTarget, [&](const wechat::LoginStatus& s) {
                             // The cancel happens inside the status report, before the login has
                             // returned its credentials. The service must therefore notice the
                             // confirmation as it is relayed, and not only once the login is done.
                             if (s.State == "confirmed") cc.cancel();
                           });
  ASSERT_FALSE(out.Err) << out.Err.Text();
  ASSERT_EQ(world->applied.size(), 1u);
  // The caller's context is cancelled by now, so Apply must have been given one that this cancel
  // does not reach.
  EXPECT_FALSE(world->applied[0].ctxDone);
  // Without a confirmation, a cancelled context ends the call before anything is published.
  CancelableContext early = WithCancel(Background());
  early.cancel();
  // This login returns credentials too, but its last state is "wait". What shields a call from
  // cancelling is the confirmed state, not the presence of credentials.
  PublishOutcome stopped = Service(ScriptedLogin({"wait"}, kCreds))->ConnectWeChat(early.ctx, kTarget);
  EXPECT_TRUE(Is(stopped.Err, kErrCanceled));
  EXPECT_EQ(world->applied.size(), 1u);
}

TEST_F(EntriesTest, WeChatFailures) {
  const Error loginErr = NewError("wechat: QR code expired, please sign in again");
  // Copies the sample credentials and lets a row spoil one field, so that the row fails for that
  // reason alone.
  auto creds = [](std::function<void(wechat::Credentials&)> edit) {
    wechat::Credentials c = kCreds;
    edit(c);
    return c;
  };
  // The host ilink.test.evil begins with the configured domain but does not end with it, so a
  // plain prefix or substring test would wrongly accept it. The sample's api.ilink.test is a real
  // subdomain and passes.
  struct Case {
    std::string name;
    std::shared_ptr<EntryService> service;
    std::string want;
  } cases[] = {
      {"no publisher", NewEntryService({.login = ScriptedLogin({"confirmed"}, kCreds)}),
       "app: publication service is not wired"},
      {"no snapshot reader", Service(ScriptedLogin({"confirmed"}, kCreds), false),
       "app: snapshot reader is not wired for Telegram"},
      {"login failed", Service(ScriptedLogin({"wait", "expired"}, Fail(loginErr))), loginErr.Text()},
      {"empty user", Service(ScriptedLogin({"confirmed"}, creds([](auto& c) { c.UserID.clear(); }))),
       "wechat: login response is missing credential fields"},
      {"untrusted origin",
       Service(ScriptedLogin({"confirmed"}, creds([](auto& c) { c.BaseURL = "https://ilink.test.evil"; }))),
       "wechat: service origin is not trusted"},
  };
  for (const Case& c : cases) {
    PublishOutcome out = c.service->ConnectWeChat(Background(), kTarget);
    EXPECT_EQ(out.Err.Text(), c.want) << c.name;
  }
  EXPECT_TRUE(world->applied.empty());
  // A publish failure hides the token and the whole secret document.
  const std::string secret = *kCreds.SecretJSON();
  world->answer = {{.OperationID = "op-9", .State = "failed"},
                   NewError("deployment: upload of " + secret + " with " + kCreds.Token + " failed")};
  PublishOutcome out = Service(ScriptedLogin({"confirmed"}, kCreds))->ConnectWeChat(Background(), kTarget);
  EXPECT_EQ(out.Err.Text(), "deployment: upload of <redacted> with <redacted> failed");
  EXPECT_EQ(out.Result.OperationID, "op-9");
  // Errors from reading the snapshot are redacted as well, and here they gain a prefix;
  // SelectEntry returns the same kind of error without one.
  world->readErr = NewError("cloudflare: read failed for " + kCreds.Token);
  out = Service(ScriptedLogin({"confirmed"}, kCreds))->ConnectWeChat(Background(), kTarget);
  EXPECT_EQ(out.Err.Text(), "app: read live snapshot: cloudflare: read failed for <redacted>");
}

// --- the active entry ---------------------------------------------------------------------------

TEST_F(EntriesTest, SelectingAnEntryPublishesTheChoice) {
  // Whether an entry is configured and whether a publish is needed are separate questions.
  // Choosing an entry without its secret still publishes and only adds a warning, while choosing
  // the active one publishes nothing and reports "unchanged". With no active channel, as in the
  // last row, telegram is published too.
  struct Case {
    std::string name;
    std::string active;
    std::vector<std::string> secrets;
    std::string channel;
    std::string wantChannel;
    bool wantConfigured;
    bool wantPublish;
  } cases[] = {
      {"wechat with blanks and capitals", "telegram", {"WECHAT_CREDENTIALS"}, " WeChat ", "wechat", true, true},
      {"telegram already active", "telegram", {"TELEGRAM_BOT_TOKEN"}, "telegram", "telegram", true, false},
      {"wechat without credentials", "telegram", {"TELEGRAM_BOT_TOKEN"}, "wechat", "wechat", false, true},
      {"telegram without a token", "", {"wechat_credentials"}, "TELEGRAM", "telegram", false, true},
  };
  for (const Case& c : cases) {
    // The rows share one world, so earlier publishes must be dropped or the size checks below
    // would count them.
    world->applied.clear();
    world->live.SettingsJSON = Settings(c.active);
    world->live.SecretNames = c.secrets;
    SelectionOutcome out = Service()->SelectEntry(Background(), kTarget, c.channel);
    ASSERT_FALSE(out.Err) << c.name << ": " << out.Err.Text();
    EXPECT_EQ(out.Selection.Channel, c.wantChannel) << c.name;
    EXPECT_EQ(out.Selection.Configured, c.wantConfigured) << c.name;
    EXPECT_EQ(out.Selection.Warning, c.wantConfigured ? "" : std::string(kNotConfiguredWarning)) << c.name;
    if (c.wantPublish) {
      ASSERT_EQ(world->applied.size(), 1u) << c.name;
      const domain::Change& change = world->applied[0].change;
      EXPECT_EQ(change.Vars, (std::map<std::string, std::string>{{"ACTIVE_CHANNEL", c.wantChannel}})) << c.name;
      EXPECT_TRUE(change.Secrets.empty()) << c.name;
      EXPECT_EQ(change.BaseFingerprint, world->live.Fingerprint) << c.name;
      EXPECT_EQ(out.Selection.Result, world->answer.Result) << c.name;
    } else {
      EXPECT_TRUE(world->applied.empty()) << c.name;
      EXPECT_EQ(out.Selection.Result, domain::Result{.State = "unchanged"}) << c.name;
    }
  }
}

TEST_F(EntriesTest, SelectionFailures) {
  EXPECT_EQ(Service()->SelectEntry(Background(), kTarget, "email").Err.Text(), "app: entry must be telegram or wechat");
  EXPECT_EQ(Service()->SetActiveChannel(Background(), kTarget, "").Err.Text(), "app: entry must be telegram or wechat");
  // Without a selector the choice is refused, with what was found about the entry.
  world->live.SecretNames = {"WECHAT_CREDENTIALS"};
  SelectionOutcome unwired = NewEntryService({.publisher = world, .snapshots = world})->SelectEntry(Background(), kTarget, "wechat");
  EXPECT_EQ(unwired.Err.Text(), "app: ACTIVE_CHANNEL is not wired yet");
  EXPECT_TRUE(unwired.Selection.Configured);
  EXPECT_EQ(unwired.Selection.Result, domain::Result{});
  // A selector without its parts.
  EXPECT_EQ(ActiveChannelSelector(nullptr, world).SetActiveChannel(Background(), kTarget, "wechat").Err.Text(),
            "app: publication service is not wired");
  EXPECT_EQ(ActiveChannelSelector(world, nullptr).SetActiveChannel(Background(), kTarget, "wechat").Err.Text(),
            "app: snapshot reader is not wired for Telegram");
  // A failed publish keeps its result: the journalled operation is how it is continued.
  world->answer = {.Result = {.OperationID = "op-3", .State = "unknown"}, .Err = NewError("cloudflare: answer lost")};
  // Telegram has to be active here: if wechat already were, the call would end as unchanged and
  // the scripted failure would not be reached.
  world->live.SettingsJSON = Settings("telegram");
  SelectionOutcome open = Service()->SelectEntry(Background(), kTarget, "wechat");
  EXPECT_EQ(open.Err.Text(), "cloudflare: answer lost");
  EXPECT_EQ(open.Selection.Result, (domain::Result{.OperationID = "op-3", .State = "unknown"}));
  EXPECT_EQ(open.Selection.Channel, "wechat");
  // The selection above did reach Apply, so the list is emptied to show that a failed read stops
  // the next one before publishing.
  world->applied.clear();
  world->readErr = NewError("cloudflare: unavailable");
  EXPECT_EQ(Service()->SelectEntry(Background(), kTarget, "wechat").Err.Text(), "cloudflare: unavailable");
  EXPECT_TRUE(world->applied.empty());
}

TEST(EntriesChannel, Normalizes) {
  // Surrounding blanks are trimmed and case is lowered, but a blank inside the name stays and
  // makes it unknown, which is reported as an empty string.
  EXPECT_EQ(NormalizeChannel("\t Telegram\n"), "telegram");
  EXPECT_EQ(NormalizeChannel("we chat"), "");
}

}  // namespace
}  // namespace plumtide::entries
