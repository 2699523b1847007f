#include "diagnostics/service.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::diagnostics {
namespace {

using domain::Evidence;

const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};
const SysTime kNow = *timefmt::ParseRFC3339("2026-12-14T08:30:00.123456789Z");

// Stand-ins for the Cloudflare client: a fixed snapshot (or failure) and fixed events (or failure).
struct FakeCloudflare : DiagnosticsSnapshotReader, ChannelEventReader {
  Expected<domain::Snapshot> snapshot = domain::Snapshot{};
  Expected<std::vector<Evidence>> events = std::vector<Evidence>{};
  int queries = 0;
  std::chrono::nanoseconds window{0};

  Expected<domain::Snapshot> ReadSnapshot(const Context&, const domain::Target&) override { return snapshot; }
  Expected<std::vector<Evidence>> QueryChannelEvents(const Context&, const domain::Target&,
                                                     std::chrono::nanoseconds w) override {
    ++queries;
    window = w;
    return events;
  }
};

class DiagnosticsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(modelcatalog::LoadBuiltin()); }

  DiagnosticsService Service(bool with_events = true) {
    return DiagnosticsService({.snapshots = cf,
                               .events = with_events ? cf : nullptr,
                               .now = [] { return kNow; }});
  }
  std::shared_ptr<FakeCloudflare> cf = std::make_shared<FakeCloudflare>();
};

domain::Snapshot Live(std::string config, std::vector<std::string> secrets, std::string version = "v2") {
  domain::Snapshot s;
  s.VersionID = std::move(version);
  s.ConfigJSON = std::move(config);
  s.SecretNames = std::move(secrets);
  return s;
}

TEST_F(DiagnosticsServiceTest, ConfiguredEvidenceFollowsSecretsAndModels) {
  const std::string anthropic = R"({"models":{"butler":{"provider":"anthropic","id":"claude-sonnet-4-5"},
                                              "task":{"provider":"anthropic","id":"claude-sonnet-4-5"}}})";
  const std::string keyless = R"({"models":{"butler":{"provider":"workers-ai","id":"@cf/google/gemma-4-26b-a4b-it"}}})";
  struct Case {
    std::string config;
    std::vector<std::string> secrets;
    std::vector<std::string> kinds;
  };
  for (const Case& c : std::vector<Case>{
           {"", {"WECHAT_CREDENTIALS", "TELEGRAM_BOT_TOKEN", "MODEL_KEY_ANTHROPIC"}, {"wechat", "telegram"}},
           {anthropic, {"MODEL_KEY_ANTHROPIC"}, {"model"}},
           {anthropic, {"MODEL_KEY_OPENAI"}, {}},
           {keyless, {}, {"model"}},
           {R"({"models":"not a section"})", {"MODEL_KEY_ANTHROPIC"}, {}},
       }) {
    auto evidence = ConfiguredEvidence(Live(c.config, c.secrets), "2026-12-14T08:30:00Z");
    std::vector<std::string> kinds;
    for (const Evidence& e : evidence) {
      kinds.push_back(e.Kind);
      EXPECT_EQ(e.Source, "config");
      EXPECT_EQ(e.Detail, "configured");
      EXPECT_EQ(e.ObservedAt, "2026-12-14T08:30:00Z");
      EXPECT_EQ(e.VersionID, "");
    }
    EXPECT_EQ(kinds, c.kinds) << c.config;
  }
}

TEST_F(DiagnosticsServiceTest, StatusJudgesConfigurationAndEvents) {
  cf->snapshot = Live("", {"TELEGRAM_BOT_TOKEN"});
  cf->events = std::vector<Evidence>{{"telegram", "cloudflare-logs", "2026-12-14T08:00:00.000Z", "poll_ok", "v2"},
                                     {"wechat", "cloudflare-logs", "2026-12-14T08:01:00.000Z", "poll_ok", "v1"}};
  auto report = Service().Status(Background(), kTarget);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->accountId, kTarget.AccountID);
  EXPECT_EQ(report->workerName, "plumtide-bot");
  EXPECT_EQ(report->versionId, "v2");
  EXPECT_EQ(report->observedAt, "2026-12-14T08:30:00.123456789Z");
  EXPECT_EQ(cf->window, std::chrono::hours(6));
  ASSERT_EQ(report->items.size(), 3u);
  EXPECT_EQ(report->items[0].kind, "model");
  EXPECT_EQ(report->items[0].state, "unknown");
  EXPECT_EQ(report->items[0].observedAt, "2026-12-14T08:30:00.123456789Z");
  EXPECT_EQ(report->items[1].state, "verified");
  EXPECT_EQ(report->items[2].state, "unverified");
  ASSERT_EQ(report->evidence.size(), 3u);
  EXPECT_EQ(report->evidence[0].Source, "config");
  EXPECT_EQ(report->evidence[1].Kind, "telegram");
}

TEST_F(DiagnosticsServiceTest, AFailedEventQueryLeavesTheConfigurationEvidence) {
  cf->snapshot = Live("", {"TELEGRAM_BOT_TOKEN"});
  cf->events = Fail("cloudflare: HTTP 401: Authentication error");
  for (bool with_events : {true, false}) {
    cf->queries = 0;
    auto report = Service(with_events).Status(Background(), kTarget);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(cf->queries, with_events ? 1 : 0);
    EXPECT_EQ(report->items[1].state, "configured");
    EXPECT_EQ(report->items[1].detail, "已配置；尚无当前版本的云端日志");
    EXPECT_EQ(report->evidence.size(), 1u);
    auto doc = Service(with_events).ExportDiagnostics(Background(), kTarget);
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find("\"source\": \"config\""), std::string::npos);
  }
}

TEST_F(DiagnosticsServiceTest, AnEntryNeverConfiguredReadsNotConfigured) {
  // Telegram without a token and without events; WeChat without credentials but seen in the logs.
  cf->snapshot = Live("", {});
  cf->events = std::vector<Evidence>{{"wechat", "cloudflare-logs", "2026-12-14T08:01:00.000Z", "poll_ok", "v2"}};
  auto report = Service().Status(Background(), kTarget);
  ASSERT_TRUE(report) << report.error().Text();
  ASSERT_EQ(report->items.size(), 3u);
  EXPECT_EQ(report->items[0].state, "unknown") << "models are not an entry";
  EXPECT_EQ(report->items[1], (StatusItem{"telegram", "not_configured", "config", "2026-12-14T08:30:00.123456789Z",
                                          "not_configured"}));
  EXPECT_EQ(report->items[2].state, "verified");
}

TEST_F(DiagnosticsServiceTest, ASnapshotFailureFailsTheReadAndTheExport) {
  cf->snapshot = Fail("cloudflare: resource not found");
  auto report = Service().Status(Background(), kTarget);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Text(), "app: read deployment snapshot: cloudflare: resource not found");
  EXPECT_FALSE(Service().ExportDiagnostics(Background(), kTarget));

  DiagnosticsService unwired({});
  EXPECT_EQ(unwired.Status(Background(), kTarget).error().Text(), "app: diagnostics snapshot reader is not wired");
}

}  // namespace
}  // namespace plumtide::diagnostics
