// The configuration operations of the service: the live record and its cache, an edit as one
// change, preview and publish with the call's secrets hidden, and the usage counts of a publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/appdata.h"
#include "app/config_ops.h"
#include "app/errors.h"
#include "app/service.h"
#include "domain/error.h"
#include "appdata_fixture.h"
#include "base/log.h"
#include "base/text.h"
#include "config_fakes.h"
#include "service_fakes.h"

namespace plumtide::app {
namespace {

using testing::FakeAuth;
using testing::FakePublish;
using testing::FakeRelease;
using testing::FakeSnapshots;
using testing::FakeTargetStore;
using testing::RecordingReporter;

constexpr const char* kFingerprint = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kSecret = "sk-live-0123456789abcdef";

const char* kLiveConfig = R"({
  "owner": {"telegramUserIds": [42, 9007199254740993]},
  "models": {"butler": {"provider": "anthropic", "id": "claude-x"},
             "TASK": {"provider": "openai", "id": "gpt-y"},
             "customProviders": [{"id": "local", "api": "openai-completions", "baseUrl": "http://10.0.0.2/v1",
                                  "models": [{"id": "m1", "contextWindow": 8192}]}]},
  "mcpServers": {"fs": {"url": "https://mcp.example/fs", "headers": {"X-Key": "env:MCP_FS_KEY"}}},
  "other": {"ignored": true}
})";

class ConfigOpsTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    store->target = domain::Target{"acc-1", "bot"};
    snapshots->snapshot = {.DeploymentID = "dep-1",
                           .VersionID = "ver-1",
                           .ConfigJSON = kLiveConfig,
                           .SettingsJSON = R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"}]})",
                           .SecretNames = {"TELEGRAM_BOT_TOKEN", "ADMIN_TOKEN", "ANTHROPIC_API_KEY"},
                           .Fingerprint = kFingerprint,
                           .ActiveVersionCount = 1,
                           .ReleaseVersion = "0.3.9"};
    release->manifest.ResourceTemplate.SecretNames = {"WECHAT_CREDENTIALS", "ADMIN_TOKEN", "TELEGRAM_BOT_TOKEN"};
    cache = *NewFileSnapshotCache(dir_);
    telemetryState = *NewFileTelemetryStore(dir_);
  }

  Service Make() {
    ServiceDeps d;
    d.auth = auth;
    d.store = store;
    d.snapshots = snapshots;
    d.publish = publish;
    d.release = release;
    d.cache = cache;
    d.telemetry = reporter;
    d.telemetrySettings = telemetryState;
    d.now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5); };
    d.logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug);
    return Service(std::move(d));
  }

 public:
  std::shared_ptr<FakeAuth> auth = FakeAuth::Connected("acc-1");
  std::shared_ptr<FakeTargetStore> store = std::make_shared<FakeTargetStore>();
  std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
  std::shared_ptr<FakePublish> publish = std::make_shared<FakePublish>();
  std::shared_ptr<FakeRelease> release = std::make_shared<FakeRelease>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<SnapshotCache> cache;
  std::shared_ptr<TelemetryStore> telemetryState;
  log::MemorySink logs;
};

TEST_F(ConfigOpsTest, GetConfigShowsTheLiveConfigurationAndCachesIt) {
  Service s = Make();
  auto cached = s.CachedConfig();
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->data);

  auto got = s.GetConfig();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*ToJSON(*got),
            R"({"accountId":"acc-1","workerName":"bot","fingerprint":")" + std::string(kFingerprint) +
                R"(","releaseVersion":"0.3.9","activeVersionCount":1,"configPresent":true,"activeChannel":"telegram",)"
                R"("ownerUserIds":[42,9007199254740993],"butlerModel":{"provider":"anthropic","id":"claude-x"},)"
                R"("taskModel":{"provider":"openai","id":"gpt-y"},"customProviders":[{"id":"local",)"
                R"("api":"openai-completions","baseUrl":"http://10.0.0.2/v1","models":[{"id":"m1","contextWindow":8192}]}],)"
                R"("mcpServers":{"fs":{"url":"https://mcp.example/fs","headers":{"X-Key":"env:MCP_FS_KEY"}}},)"
                R"("secrets":[{"name":"ANTHROPIC_API_KEY","configured":true},{"name":"TELEGRAM_BOT_TOKEN","configured":true},)"
                R"({"name":"WECHAT_CREDENTIALS","configured":false}]})");

  cached = s.CachedConfig();
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->data);
  EXPECT_EQ(*ToJSON(*cached->data), *ToJSON(*got));
  EXPECT_EQ(cached->savedAt, "2026-03-04T05:00:00Z");

  // Another deployment of the account has nothing cached.
  store->target = domain::Target{"acc-1", "other"};
  cached = s.CachedConfig();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*ToJSON(*cached), R"({"data":null,"savedAt":""})");
}

// The page sees the configuration as it is; the cached copy on disk holds none of the
// credentials the plain-text scanner marks in it.
TEST_F(ConfigOpsTest, TheCachedConfigurationHoldsNoCredential) {
  const std::string password = "cache-url-password-1f2e";
  const std::string token = "cache-query-token-3d4c";
  const std::string arg = "cache-arg-credential-5b6a";
  snapshots->snapshot.ConfigJSON =
      R"({"owner":{"telegramUserIds":[42]},"models":{"butler":{"provider":"anthropic","id":"claude-x"},)"
      R"("task":{"provider":"anthropic","id":"claude-x"}},"mcpServers":[)"
      R"({"name":"a","url":"https://ada:)" + password + R"(@mcp.example/a"},)"
      R"({"name":"b","url":"https://mcp.example/b?token=)" + token + R"("},)"
      R"({"name":"c","url":"https://mcp.example/c","args":[")" + arg + R"("]}]})";
  Service s = Make();
  auto got = s.GetConfig();
  ASSERT_TRUE(got) << got.error().Text();
  const std::string answer = *ToJSON(*got);
  std::string files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(s.CachedConfig()->data.has_value());
  for (const std::string& v : {password, token, arg}) {
    EXPECT_THAT(answer, ::testing::HasSubstr(v));
    EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr(v)));
  }
}

TEST_F(ConfigOpsTest, GetConfigReadsEachShapeOfTheLiveDocument) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;  // a part of the record's JSON, or the error text
    bool fails = false;
  };
  const Case cases[] = {
      {"no configuration", "", R"("configPresent":false,"activeChannel":"telegram","ownerUserIds":[],"butlerModel":null,)"
                               R"("taskModel":null,"customProviders":[],"mcpServers":[])"},
      {"mcpServers null", R"({"mcpServers": null})", R"("mcpServers":[])"},
      {"mcpServers a list kept as it is", R"({"mcpServers": [ {"b":1, "a":2.50} ]})", R"("mcpServers":[{"b":1,"a":2.50}])"},
      {"butler without id", R"({"models":{"butler":{"provider":"anthropic","id":""},"task":{"provider":"p","id":"t"}}})",
       R"("butlerModel":null,"taskModel":{"provider":"p","id":"t"})"},
      {"not JSON", "{owner:", "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"owners not numbers", R"({"owner":{"telegramUserIds":["42"]}})", "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"models a list", R"({"models":[]})", "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"custom endpoint without models",
       R"({"models":{"customProviders":[{"id":"p","api":"openai-completions","baseUrl":"https://p.example/v1"}]}})",
       "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"custom endpoint with models null",
       R"({"models":{"customProviders":[{"id":"p","api":"openai-completions","baseUrl":"https://p.example/v1","models":null}]}})",
       "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"custom endpoint without an id",
       R"({"models":{"customProviders":[{"api":"openai-completions","baseUrl":"https://p.example/v1","models":[]}]}})",
       "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
      {"custom endpoint without a base URL",
       R"({"models":{"customProviders":[{"id":"p","api":"openai-completions","models":[{"id":"m"}]}]}})",
       "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache->Clear();
    snapshots->snapshot.ConfigJSON = c.config;
    Service s = Make();
    auto got = s.GetConfig();
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_FALSE(s.CachedConfig()->data) << "a record that failed is not cached";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_NE(ToJSON(*got)->find(c.want), std::string::npos) << *ToJSON(*got);
  }
}

TEST_F(ConfigOpsTest, GetConfigFailures) {
  {
    Service s = Make();
    snapshots->err = Wrap("cloudflare: read worker", NewError("connection reset"));
    auto got = s.GetConfig();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "cloudflare: read worker: connection reset");
  }
  {
    ServiceDeps d;
    d.auth = auth;
    d.store = store;
    Service s(std::move(d));
    EXPECT_EQ(s.GetConfig().error().Text(), "SERVICE_UNAVAILABLE: 应用服务未完成初始化");
    EXPECT_EQ(*ToJSON(*s.CachedConfig()), R"({"data":null,"savedAt":""})");
    EXPECT_EQ(*ToJSON(*s.CachedStatus()), R"({"data":null,"savedAt":""})");
  }
  store->target.reset();
  EXPECT_EQ(domain::CodeOf(Make().GetConfig().error()), "TARGET_NOT_SELECTED");
}

// A cache that cannot be written: the call still answers, the failure is an error line.
class BrokenCache final : public SnapshotCache {
 public:
  plumtide::Status Clear() override { return Ok(); }
  std::optional<CachedPart> LoadConfig(const domain::Target&) override { return std::nullopt; }
  std::optional<CachedPart> LoadStatus(const domain::Target&) override { return std::nullopt; }
  plumtide::Status SaveConfig(const domain::Target&, const json::Value&, SysTime) override {
    return Fail("app: write cache: disk full");
  }
  plumtide::Status SaveStatus(const domain::Target&, const json::Value&, SysTime) override { return Ok(); }
};

TEST_F(ConfigOpsTest, AFailedCacheSaveIsOnlyLogged) {
  cache = std::make_shared<BrokenCache>();
  ASSERT_TRUE(Make().GetConfig());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].message, "app: save config snapshot");
  EXPECT_NE(logs.Dump().find("disk full"), std::string::npos);
}

ConfigEditDTO EditWithSecret(std::string name, std::string op, std::string value = kSecret) {
  ConfigEditDTO e;
  e.secrets = std::vector<SecretEditDTO>{{std::move(name), std::move(op), std::move(value)}};
  return e;
}

TEST_F(ConfigOpsTest, ChangeFromEditBuildsOneChange) {
  ConfigEditDTO edit;
  edit.baseFingerprint = "  abc  ";
  edit.ownerUserIds = std::vector<int64_t>{};
  edit.butlerModel = ModelDTO{"anthropic", "claude-x"};
  edit.customProviders = std::vector<CustomProviderDTO>{{.id = "local", .api = "openai-completions",
                                                         .baseUrl = "http://h/v1",
                                                         .models = std::vector<CustomModelDTO>{{"m", 0, 512}}}};
  edit.mcpServers = *json::Parse(R"({"fs": {"url": "https://x"}})");
  edit.secrets = std::vector<SecretEditDTO>{{" TELEGRAM_BOT_TOKEN", " replace ", "tok"}, {"OPENCODE_API_KEY", "keep", ""}};

  auto change = ChangeFromEdit(Background(), snapshots.get(), {"acc-1", "bot"}, edit);
  ASSERT_TRUE(change) << change.error().Text();
  EXPECT_EQ(change->Text(),
            R"(Change{base="abc" patch=EditablePatch{telegramUserIDs=[] butlerModel={"id":"claude-x","provider":"anthropic"} )"
            R"(taskModel=unchanged} secrets=[SecretEdit{name=" TELEGRAM_BOT_TOKEN" operation="replace" value=<redacted>} )"
            R"(SecretEdit{name="OPENCODE_API_KEY" operation="keep"} SecretEdit{name="ANTHROPIC_API_KEY" operation="clear"}] )"
            R"(references=[] vars=map[] allowReleaseChange=false})");
  EXPECT_EQ(change->Secrets[0].Value(), "tok");
  EXPECT_EQ(change->Patch.CustomProviders,
            R"([{"id":"local","api":"openai-completions","baseUrl":"http://h/v1","models":[{"id":"m","maxTokens":512}]}])");
  EXPECT_EQ(change->Patch.McpServers, R"({"fs":{"url":"https://x"}})");
}

TEST_F(ConfigOpsTest, ChangeFromEditTakesTheLiveFingerprintAndClearsLegacyKeys) {
  struct Case {
    const char* name;
    ConfigEditDTO edit;
    std::string wantSecrets;
  };
  const Case cases[] = {
      {"no edit: the legacy key is cleared", ConfigEditDTO{},
       R"([SecretEdit{name="ANTHROPIC_API_KEY" operation="clear"}])"},
      {"the edit names the legacy key itself", EditWithSecret("ANTHROPIC_API_KEY", "replace"),
       R"([SecretEdit{name="ANTHROPIC_API_KEY" operation="replace" value=<redacted>}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = ChangeFromEdit(Background(), snapshots.get(), {"acc-1", "bot"}, c.edit);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->BaseFingerprint, kFingerprint);
    EXPECT_EQ(text::ListForm([&] {
                std::vector<std::string> v;
                for (const auto& s : change->Secrets) v.push_back(s.Text());
                return v;
              }()),
              c.wantSecrets);
  }
}

TEST_F(ConfigOpsTest, InvalidEditsStopBeforeAnythingIsPublished) {
  ConfigEditDTO noId;
  noId.butlerModel = ModelDTO{"anthropic", ""};
  ConfigEditDTO noTaskProvider;
  noTaskProvider.butlerModel = ModelDTO{"anthropic", "claude-a"};
  noTaskProvider.taskModel = ModelDTO{" ", "claude-a"};
  struct Case {
    const char* name;
    ConfigEditDTO edit;
    std::string want;
  };
  const Case cases[] = {
      {"ADMIN_TOKEN with blanks", EditWithSecret(" ADMIN_TOKEN\t", "replace"),
       "INVALID_SECRET_EDIT: ADMIN_TOKEN 由客户端自动管理，不能手动修改"},
      {"operation with a capital", EditWithSecret("TELEGRAM_BOT_TOKEN", "Replace"),
       "INVALID_SECRET_EDIT: secret 操作必须是 keep、replace 或 clear"},
      {"butler without id", noId, "MODELS_REQUIRED: 管家模型还没有选择，请先选择模型"},
      {"task without provider", noTaskProvider, "MODELS_REQUIRED: 任务模型还没有选择，请先选择模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = Make();
    snapshots->reads = 0;
    auto published = s.PublishConfig(c.edit);
    EXPECT_FALSE(published.record);
    EXPECT_EQ(published.err.Text(), c.want);
    auto previewed = s.PreviewConfig(c.edit);
    EXPECT_FALSE(previewed.record);
    EXPECT_EQ(previewed.err.Text(), c.want);
    EXPECT_EQ(snapshots->reads, 2) << "only the snapshot is read";
  }
  EXPECT_TRUE(publish->applied.empty());
  EXPECT_TRUE(publish->previewed.empty());
  EXPECT_TRUE(reporter->features.empty());
}

TEST_F(ConfigOpsTest, PreviewPutsTheReleaseStepFirst) {
  Service s = Make();
  auto steps = s.PreviewConfig(ConfigEditDTO{});
  ASSERT_TRUE(steps.record);
  EXPECT_FALSE(steps.err);
  EXPECT_EQ(*ToJSON(*steps.record),
            R"([{"id":"release","state":"info","message":"云端版本 0.3.9；客户端版本 0.4.0","evidence":"ver-1"},)"
            R"({"id":"config","state":"ok","message":"配置已检查"}])");

  snapshots->snapshot.ReleaseVersion.clear();
  release->version.clear();
  EXPECT_EQ(s.PreviewConfig(ConfigEditDTO{}).record->front().message, "云端版本 未知；客户端版本 未知");

  publish->steps = {{"release", "ok", "发布包一致", ""}, {"config", "ok", "配置已检查", ""}};
  steps = s.PreviewConfig(ConfigEditDTO{});
  ASSERT_TRUE(steps.record);
  ASSERT_EQ(steps.record->size(), 2u);
  EXPECT_EQ((*steps.record)[0].message, "发布包一致");

  // A failed check comes back together with the steps, so the page can show where it stopped.
  publish->steps = {{"release", "unknown", "云端版本 未知；客户端版本 0.4.0", ""},
                    {"config", "ok", "配置已检查", ""}};
  publish->previewErr = Coded("VERSION_UNKNOWN_REIMPORT", "cannot determine the deployed release");
  steps = s.PreviewConfig(ConfigEditDTO{});
  EXPECT_EQ(steps.err.Text(), "VERSION_UNKNOWN_REIMPORT: cannot determine the deployed release");
  ASSERT_TRUE(steps.record);
  ASSERT_EQ(steps.record->size(), 2u);
  EXPECT_EQ((*steps.record)[0].state, "unknown");
}

TEST_F(ConfigOpsTest, TheCallsSecretValuesNeverReachTheAnswer) {
  // The publish service answers with coded errors; this one quotes the call's secret.
  const Error leak = domain::NewCodedError("CONFIG_CONFLICT", std::string("upload rejected for value ") + kSecret);
  publish->previewErr = leak;
  publish->applyAnswer = {.Res = {.OperationID = "op-2", .State = "failed"}, .Err = leak};
  ConfigEditDTO edit = EditWithSecret("TELEGRAM_BOT_TOKEN", "replace");
  edit.baseFingerprint = "stale";

  Service s = Make();
  auto previewed = s.PreviewConfig(edit);
  EXPECT_EQ(previewed.err.Text(), "CONFIG_CONFLICT: upload rejected for value <redacted>");
  ASSERT_TRUE(previewed.record);
  EXPECT_EQ(ToJSON(*previewed.record)->find(kSecret), std::string::npos);

  auto published = s.PublishConfig(edit);
  ASSERT_TRUE(published.record);
  EXPECT_EQ(published.record->state, "failed");
  EXPECT_EQ(published.err.Text(), "CONFIG_CONFLICT: upload rejected for value <redacted>");
  EXPECT_EQ(domain::CodeOf(published.err), "CONFIG_CONFLICT");
  EXPECT_EQ(ToJSON(*published.record)->find(kSecret), std::string::npos);
  EXPECT_EQ(logs.Dump().find(kSecret), std::string::npos);
  ASSERT_EQ(publish->applied.size(), 1u);
  EXPECT_EQ(publish->applied[0].BaseFingerprint, "stale");
  EXPECT_TRUE(reporter->features.empty());
}

TEST_F(ConfigOpsTest, PublishCountsTheFeatureAndReportsTheFirstCompleteConfiguration) {
  Service s = Make();
  auto published = s.PublishConfig(ConfigEditDTO{});
  ASSERT_TRUE(published.record);
  EXPECT_FALSE(published.err);
  EXPECT_EQ(*ToJSON(*published.record),
            R"({"operationId":"op-1","deploymentId":"dep-1","versionId":"ver-2","state":"published","workerName":"bot"})");
  EXPECT_EQ(reporter->features, std::vector<std::string>{"publish"});
  EXPECT_EQ(reporter->configDone, 1);
  EXPECT_TRUE(telemetryState->Telemetry()->ConfigDone);

  // Marked: later publishes, also after a restart, send no second report.
  ASSERT_TRUE(Make().PublishConfig(ConfigEditDTO{}).record);
  EXPECT_EQ(reporter->features.size(), 2u);
  EXPECT_EQ(reporter->configDone, 1);
}

TEST_F(ConfigOpsTest, ConfigDoneWaitsForACompleteConfigurationAndAnAcceptedReport) {
  struct Case {
    const char* name;
    std::function<void(ConfigOpsTest&)> setup;
    int wantReports;
    bool wantMarked;
  };
  const Case cases[] = {
      {"state unknown", [](ConfigOpsTest& t) { t.publish->applyAnswer.Res.State = "unknown"; }, 0, false},
      {"no owners", [](ConfigOpsTest& t) { t.snapshots->snapshot.ConfigJSON = R"({"models":{}})"; }, 0, false},
      {"channel secret missing",
       [](ConfigOpsTest& t) { t.snapshots->snapshot.SecretNames = {"WECHAT_CREDENTIALS"}; }, 0, false},
      {"wechat with its credentials",
       [](ConfigOpsTest& t) {
         t.snapshots->snapshot.SettingsJSON =
             R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":" WeChat "}]})";
         t.snapshots->snapshot.SecretNames = {"WECHAT_CREDENTIALS"};
       },
       1, true},
      {"report not accepted", [](ConfigOpsTest& t) { t.reporter->accept = false; }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    reporter = std::make_shared<RecordingReporter>();
    publish = std::make_shared<FakePublish>();
    c.setup(*this);
    Make().PublishConfig(ConfigEditDTO{});
    EXPECT_EQ(reporter->configDone, c.wantReports);
    EXPECT_EQ(telemetryState->Telemetry()->ConfigDone, c.wantMarked);
  }
}

}  // namespace
}  // namespace plumtide::app
