// The page's Status and ExportDiagnostics over the real diagnostics service, with the Cloudflare
// reads stood in for and a real snapshot cache.
#include "app/status_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/service.h"
#include "domain/error.h"
#include "appdata_fixture.h"
#include "base/timefmt.h"
#include "diagnostics/service.h"
#include "modelcatalog/modelcatalog.h"
#include "service_fakes.h"

namespace plumtide::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};
const Time kNow = *timefmt::ParseRFC3339("2026-12-14T08:30:00Z");

struct FakeCloudflare : diagnostics::DiagnosticsSnapshotReader, diagnostics::ChannelEventReader {
  Expected<domain::Snapshot> snapshot = domain::Snapshot{};
  Expected<std::vector<domain::Evidence>> events = std::vector<domain::Evidence>{};
  Expected<domain::Snapshot> ReadSnapshot(const Context&, const domain::Target&) override { return snapshot; }
  Expected<std::vector<domain::Evidence>> QueryChannelEvents(const Context&, const domain::Target&,
                                                             std::chrono::nanoseconds) override {
    return events;
  }
};

struct CountingReporter final : TelemetryReporter {
  std::vector<std::string> features;
  void ConfigDone(std::function<void()>) override {}
  void Feature(const std::string& name) override { features.push_back(name); }
  void Ping() override {}
};

class StatusOpsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(modelcatalog::LoadBuiltin());
    auto c = NewFileSnapshotCache(dir_ / "cache");
    ASSERT_TRUE(c);
    cache = *c;
    store->target = kTarget;
    cf->snapshot = domain::Snapshot{.VersionID = "v2", .SecretNames = {"TELEGRAM_BOT_TOKEN"}};
  }

  Service Make(bool wired = true) {
    ServiceDeps d;
    d.auth = testing::FakeAuth::Connected(kTarget.AccountID);
    d.store = store;
    d.cache = cache;
    d.telemetry = reporter;
    d.now = [] { return kNow; };
    d.logger = std::make_shared<log::Logger>(logs.sink());
    if (wired) {
      d.diagnostics = NewDiagnosticsStatusService(std::make_shared<diagnostics::DiagnosticsService>(
          diagnostics::DiagnosticsService::Deps{.snapshots = cf, .events = cf, .now = [] { return kNow; }}));
    }
    return Service(std::move(d));
  }

  std::shared_ptr<FakeCloudflare> cf = std::make_shared<FakeCloudflare>();
  std::shared_ptr<testing::FakeTargetStore> store = std::make_shared<testing::FakeTargetStore>();
  std::shared_ptr<FileSnapshotCache> cache;
  std::shared_ptr<CountingReporter> reporter = std::make_shared<CountingReporter>();
  log::MemorySink logs;
};

TEST_F(StatusOpsTest, StatusGivesTheItemsAndCachesThem) {
  cf->events = std::vector<domain::Evidence>{{"telegram", "cloudflare-logs", "2026-12-14T08:00:00.000Z", "poll_ok", "v2"}};
  Service s = Make();
  auto items = s.Status();
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1].kind, "telegram");
  EXPECT_EQ((*items)[1].state, "verified");
  EXPECT_EQ((*items)[0].source, "");
  EXPECT_EQ(*ToJSON((*items)[0]),
            R"({"kind":"model","state":"unknown","observedAt":"2026-12-14T08:30:00Z","detail":"未找到可用证据（日志可能未保存或被采样）"})");

  auto cached = s.CachedStatus();
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->data);
  EXPECT_EQ(cached->data->size(), 3u);
  EXPECT_EQ((*cached->data)[1].state, "verified");
  EXPECT_EQ(cached->savedAt, "2026-12-14T08:30:00Z");
}

TEST_F(StatusOpsTest, ACacheThatCannotBeWrittenIsLoggedAndTheCallSucceeds) {
  std::filesystem::remove_all(dir_ / "cache");
  TempDirTest::WriteText(dir_ / "cache", "a file where the folder was");
  Service s = Make();
  EXPECT_TRUE(s.Status());
  EXPECT_THAT(logs.Dump(), HasSubstr("app: save status snapshot"));
}

TEST_F(StatusOpsTest, ExportGivesTheRedactedDocumentAndCountsTheFeature) {
  cf->events = std::vector<domain::Evidence>{
      {"telegram", "cloudflare-logs", "2026-12-14T08:00:00Z", "GET /bot123:AAHsecret/getUpdates?token=tok-secret", "v2"}};
  Service s = Make();
  auto doc = s.ExportDiagnostics();
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_THAT(*doc, ::testing::StartsWith("{\n  \"schemaVersion\": 1,"));
  EXPECT_THAT(*doc, Not(HasSubstr("AAHsecret")));
  EXPECT_THAT(*doc, Not(HasSubstr("tok-secret")));
  EXPECT_EQ(reporter->features, std::vector<std::string>{"diagnostics"});
}

TEST_F(StatusOpsTest, GuardsAndFailures) {
  {
    Service s = Make(/*wired=*/false);
    EXPECT_EQ(s.Status().error().Text(), "SERVICE_UNAVAILABLE: 应用服务未完成初始化");
    EXPECT_EQ(s.ExportDiagnostics().error().Text(), "SERVICE_UNAVAILABLE: 应用服务未完成初始化");
  }
  store->target.reset();
  EXPECT_EQ(domain::CodeOf(Make().Status().error()), "TARGET_NOT_SELECTED");
  EXPECT_EQ(domain::CodeOf(Make().ExportDiagnostics().error()), "TARGET_NOT_SELECTED");

  store->target = kTarget;
  cf->snapshot = Fail("cloudflare: resource not found");
  Service s = Make();
  EXPECT_EQ(s.Status().error().Text(), "app: read deployment snapshot: cloudflare: resource not found");
  EXPECT_FALSE(s.ExportDiagnostics());
  EXPECT_TRUE(reporter->features.empty());
  // A failed read leaves the cache as it was.
  auto cached = s.CachedStatus();
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->data);
}

}  // namespace
}  // namespace plumtide::app
