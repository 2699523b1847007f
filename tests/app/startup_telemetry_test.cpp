// Start-up's usage reporting against a loopback telemetry service: a production start pings,
// reports an installed update and records the running version; a development start and a
// production start with reporting switched off send nothing.
#include <gtest/gtest.h>

#include <thread>

#include "app/appdata.h"
#include "startup_fixture.h"
#include "telemetryemu/telemetry_emu.h"

namespace plumtide::startup {
namespace {

using namespace std::chrono_literals;
using plumtide::testing::TelemetryEmulator;

class StartupTelemetryTest : public StartupFixture {
 protected:
  // The telemetry state of the production folder, as a previous run left it.
  std::shared_ptr<app::TelemetryStore> State(bool production) {
    return *app::NewFileTelemetryStore(root_ / app::AppDataFolderName(production));
  }
  Expected<Application> Start(bool production) {
    Settings s = BaseSettings();
    s.production_marker = production ? "1" : "";
    s.telemetry_url = emu.BaseURL();
    auto app = Build(s, nullptr);
    if (app) app->after_start();
    return app;
  }

  TelemetryEmulator emu;
};

TEST_F(StartupTelemetryTest, AProductionStartPingsAndReportsTheInstalledUpdate) {
  auto previous = State(true);
  ASSERT_TRUE(previous->RecordVersion("0.1.7"));
  const std::string device = *previous->DeviceID();

  auto app = Start(true);
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_TRUE(app->reporter);
  ASSERT_TRUE(emu.WaitFor(2));
  std::vector<std::string> got;
  for (const auto& r : emu.Requests()) got.push_back(r.path + " " + r.body);
  std::sort(got.begin(), got.end());
  const std::string base = R"({"deviceId":")" + device + R"(","version":"0.1.8","platform":"linux","product":"bot")";
  EXPECT_EQ(got, (std::vector<std::string>{"/v1/telemetry/event " + base + R"(,"event":"update_result","code":"downloaded"})",
                                           "/v1/telemetry/ping " + base + "}"}));
  EXPECT_EQ(State(true)->Telemetry()->LastVersion, "0.1.8");

  // The same version again: a ping, no update report.
  auto again = Start(true);
  ASSERT_TRUE(again);
  ASSERT_TRUE(emu.WaitFor(3));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(emu.Requests().size(), 3u);
  EXPECT_EQ(emu.Requests()[2].path, "/v1/telemetry/ping");
}

TEST_F(StartupTelemetryTest, DevelopmentAndSwitchedOffStartsSendNothing) {
  struct Case {
    const char* name;
    bool production;
    bool enabled;
  };
  for (const Case& c : {Case{"development", false, true}, Case{"switched off", true, false}}) {
    SCOPED_TRACE(c.name);
    auto state = State(c.production);
    ASSERT_TRUE(state->RecordVersion("0.1.7"));
    ASSERT_TRUE(state->SetTelemetryEnabled(c.enabled));
    auto app = Start(c.production);
    ASSERT_TRUE(app) << app.error().Text();
    EXPECT_EQ(app->reporter != nullptr, c.production);
    // The page's own switch and a publish's counts go nowhere either.
    if (!c.production) {
      ASSERT_TRUE(app->service->SetTelemetryEnabled(true));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(emu.Requests().empty());
  }
}

}  // namespace
}  // namespace plumtide::startup
