// The usage reporter as the program wires it, over real HTTP to a loopback telemetry service:
// what the requests carry, when nothing is sent, the four places in flight and quiet failures.
#include <gtest/gtest.h>

#include "kept_sinks.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/appdata.h"
#include "app/service.h"
#include "app/telemetry_ops.h"
#include "appdata_fixture.h"
#include "base/log.h"
#include "config_fakes.h"
#include "http/transport.h"
#include "service_fakes.h"
#include "support/wait.h"
#include "telemetryemu/telemetry_emu.h"

namespace plumtide::app {
namespace {

using namespace std::chrono_literals;
using plumtide::testing::TelemetryEmulator;

using plumtide::testing::Eventually;

class TelemetryUsageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state = *NewFileTelemetryStore(dir_);
    deviceID = *state->DeviceID();
  }
  std::shared_ptr<UsageReporter> Reporter(std::string url = {}) {
    return std::make_shared<UsageReporter>(url.empty() ? emu.BaseURL() : url, "0.1.8", state,
                                           std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug));
  }
  std::string Base() const {
    return R"({"deviceId":")" + deviceID + R"(","version":"0.1.8","platform":"linux","product":"bot")";
  }

  TelemetryEmulator emu;
  std::shared_ptr<TelemetryStore> state;
  std::string deviceID;
  log::MemorySink& logs = KeptSink();
};

TEST_F(TelemetryUsageTest, AConfigurationPublishSendsOnlyCountsAndNoContent) {
  // A real publish through the service with a complete configuration full of distinctive values.
  auto snapshots = std::make_shared<testing::FakeSnapshots>();
  snapshots->snapshot = {.ConfigJSON = R"({"owner":{"telegramUserIds":[777000111]},
      "models":{"butler":{"provider":"anthropic","id":"butler-model-xyz"},"task":{"provider":"openai","id":"task-model-xyz"}},
      "mcpServers":{"files":{"url":"https://mcp.internal.example"}}})",
                         .SettingsJSON = R"({"bindings":[{"type":"plain_text","name":"ACTIVE_CHANNEL","text":"telegram"}]})",
                         .SecretNames = {"TELEGRAM_BOT_TOKEN"},
                         .Fingerprint = "fp"};
  auto store = std::make_shared<testing::FakeTargetStore>();
  store->target = domain::Target{"acc-secretive", "bot-secretive"};
  auto reporter = Reporter();
  ServiceDeps d;
  d.auth = testing::FakeAuth::Connected("acc-secretive");
  d.store = store;
  d.snapshots = snapshots;
  d.publish = std::make_shared<testing::FakePublish>();
  d.release = std::make_shared<testing::FakeRelease>();
  d.telemetry = reporter;
  d.telemetrySettings = state;
  Service service(std::move(d));

  ConfigEditDTO edit;
  edit.secrets = std::vector<SecretEditDTO>{{"TELEGRAM_BOT_TOKEN", "replace", "123456:telegram-token-value"}};
  auto published = service.PublishConfig(edit);
  ASSERT_TRUE(published.record);
  ASSERT_TRUE(emu.WaitFor(2));
  ASSERT_TRUE(Eventually([&] { return state->Telemetry()->ConfigDone; })) << "marked once accepted";

  std::vector<std::string> bodies;
  for (const auto& r : emu.Requests()) {
    EXPECT_EQ(r.path, "/v1/telemetry/event");
    EXPECT_EQ(r.contentType, "application/json");
    bodies.push_back(r.body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{Base() + R"(,"event":"config_done"})",
                                              Base() + R"(,"event":"feature_use","feature":"publish","count":1})"}));
  for (const std::string& b : bodies) {
    for (const char* content : {"777000111", "butler-model", "anthropic", "mcp.internal", "secretive", "TELEGRAM",
                                "telegram-token", "fp"}) {
      EXPECT_EQ(b.find(content), std::string::npos) << content << " in " << b;
    }
  }

  // Done once: later publishes count but send no second "config_done".
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(service.PublishConfig(ConfigEditDTO{}).record);
  ASSERT_TRUE(emu.WaitFor(3));
  std::this_thread::sleep_for(200ms);
  auto requests = emu.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, Base() + R"(,"event":"feature_use","feature":"publish","count":5})");
}

TEST_F(TelemetryUsageTest, NothingIsSentWhenSwitchedOff) {
  auto reporter = Reporter();
  ServiceDeps d;
  d.telemetry = reporter;
  d.telemetrySettings = state;
  Service service(std::move(d));

  ASSERT_TRUE(service.SetTelemetryEnabled(false));
  EXPECT_FALSE(service.TelemetryEnabled());
  reporter->Ping();
  reporter->Feature("backup");
  reporter->UpdateInstalled();
  reporter->ConfigDone([] {});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(emu.Requests().empty());

  // Switching on pings at once; the counting went on meanwhile (the next threshold is 5).
  ASSERT_TRUE(service.SetTelemetryEnabled(true));
  EXPECT_TRUE(service.TelemetryEnabled());
  ASSERT_TRUE(emu.WaitFor(1));
  EXPECT_EQ(emu.Requests()[0].path, "/v1/telemetry/ping");
  EXPECT_EQ(emu.Requests()[0].body, Base() + "}");
}

TEST_F(TelemetryUsageTest, AFifthConcurrentReportIsDropped) {
  auto reporter = Reporter();
  emu.Hold();
  for (int i = 0; i < 5; ++i) reporter->Ping();
  ASSERT_TRUE(emu.WaitFor(4));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(emu.Waiting(), 4);
  EXPECT_EQ(emu.Requests().size(), 4u);
  emu.Release();
  ASSERT_TRUE(Eventually([&] { return emu.Waiting() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(emu.Requests().size(), 4u) << "a dropped report is never retried";

  // The places are free again.
  ASSERT_TRUE(Eventually([&] {
    reporter->Ping();
    return emu.Requests().size() > 4;
  }));
}

TEST_F(TelemetryUsageTest, ReportsGoThroughTheProgramsProxySelection) {
  std::mutex mu;
  std::vector<std::string> asked;
  http::DefaultTransport().SetProxyFunc([&](const http::URLParts& url) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    asked.push_back(url.Origin() + url.path);
    return std::nullopt;
  });
  Reporter()->Ping();
  bool sent = emu.WaitFor(1);
  http::DefaultTransport().SetProxyFunc(nullptr);
  ASSERT_TRUE(sent);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{emu.BaseURL() + "/v1/telemetry/ping"});
}

TEST_F(TelemetryUsageTest, FailuresAreQuietDebugLines) {
  // A refused answer is not logged at all.
  emu.SetStatus(500);
  bool after = false;
  Reporter()->ConfigDone([&] { after = true; });
  ASSERT_TRUE(emu.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(after);
  EXPECT_TRUE(logs.records().empty()) << logs.Dump();

  // Nobody listening: one debug line with the path.
  std::string closed;
  {
    TelemetryEmulator gone;
    closed = gone.BaseURL();
  }
  Reporter(closed)->Ping();
  ASSERT_TRUE(Eventually([&] { return !logs.records().empty(); }));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kDebug);
  EXPECT_EQ(records[0].message, "telemetry: send failed");
  EXPECT_NE(logs.Dump().find("/v1/telemetry/ping"), std::string::npos);
}

TEST_F(TelemetryUsageTest, AReportGivesUpAfterFiveSeconds) {
  emu.Hold();
  auto started = std::chrono::steady_clock::now();
  Reporter()->Ping();
  ASSERT_TRUE(Eventually([&] { return !logs.records().empty(); }, 40s));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4500ms);
  // Not the clients' usual minute: what comes after the five seconds is room for a loaded machine.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(logs.records()[0].level, log::Level::kDebug);
}

}  // namespace
}  // namespace plumtide::app
