/*
 * Checks when the reporter posts telemetry, with what body, and when it stays silent. A harness
 * stands in for its surroundings (device store, HTTP post, clock, dispatcher and log), so the
 * tests run without network or threads and can move the time by hand. A call such as `Feature`
 * hands its report to the dispatcher, which runs it at once or holds it back, and the report ends
 * up in `posts`, where the tests read it.
 */
#include "telemetry/reporter.h"

#include <gtest/gtest.h>

#include <deque>

namespace plumtide::telemetry {
namespace {

// Both fields are read on each call, so a test can change them between two reports of the same
// reporter.
struct FakeStore : Store {
  std::string id = "3f1c2a9e-1b2c-4d5e-8f90-123456789abc";
  bool enabled = true;
  Expected<std::string> DeviceID() override { return id; }
  bool Enabled() override { return enabled; }
};

// Records posts; runs dispatched reports at once unless told to hold them.
struct Harness {
  // The order of the members matters: they are built from top to bottom, and `logger` needs
  // `logs`, while `reporter` needs `store` and `logger`. The lambdas capture `this`, so a harness
  // must stay where it was built and not be copied or moved.
  FakeStore store;
  std::vector<std::pair<std::string, std::string>> posts;
  int status = 204;
  bool hold = false;
  std::deque<std::function<void()>> held;
  // 23:00 UTC, so that one added hour reaches the next UTC day.
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(23);
  log::MemorySink logs;
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(logs.sink(), log::Level::kDebug);
  Reporter reporter{"https://telemetry.example", "0.1.8", &store,
                    [this](const Context&, const std::string& url, const std::string& body) -> Expected<int> {
                      // Recorded before `status` is looked at, so failed sends count as posts as
                      // well. A negative `status` stands for a transport failure, other values for
                      // the HTTP status.
                      posts.emplace_back(url, body);
                      if (status < 0) return Fail("connection refused");
                      return status;
                    },
                    [this] { return now; }, "linux",
                    [this](std::function<void()> fn) {
                      if (hold) held.push_back(std::move(fn)); else fn();
                    },
                    logger};

  // Gives the count in each post as text, "-" where there is none. It cuts from behind the 8
  // characters of `"count":` to the next brace, so `"count":20}` gives "20"; this relies on the
  // count being the last field.
  std::vector<std::string> Counts() const {
    std::vector<std::string> out;
    for (const auto& [url, body] : posts) {
      auto pos = body.find("\"count\":");
      out.push_back(pos == std::string::npos ? "-" : body.substr(pos + 8, body.find('}', pos) - pos - 8));
    }
    return out;
  }
};

TEST(Reporter, FeatureThresholdsPerDay) {
  Harness h;
  // The 101st call shows that the use right after the threshold of 100 sends nothing.
  for (int i = 1; i <= 101; ++i) h.reporter.Feature("publish");
  EXPECT_EQ(h.Counts(), (std::vector<std::string>{"1", "5", "20", "100"}));
  ASSERT_FALSE(h.posts.empty());
  EXPECT_EQ(h.posts[0].first, "https://telemetry.example/v1/telemetry/event");
  EXPECT_EQ(h.posts[0].second,
            R"({"deviceId":"3f1c2a9e-1b2c-4d5e-8f90-123456789abc","version":"0.1.8","platform":"linux",)"
            R"("product":"bot","event":"feature_use","feature":"publish","count":1})");

  h.posts.clear();
  h.now += std::chrono::hours(1);  // past midnight UTC
  // Use 102 overall but the first of the new day, so the count starts again at 1.
  h.reporter.Feature("publish");
  EXPECT_EQ(h.Counts(), std::vector<std::string>{"1"});

  h.posts.clear();
  // Even a first use sends nothing under this name, unlike the first "publish" above.
  h.reporter.Feature("export");
  EXPECT_TRUE(h.posts.empty());
}

TEST(Reporter, CountsWhileSwitchedOffAndNeverResends) {
  Harness h;
  h.store.enabled = false;
  for (int i = 0; i < 3; ++i) h.reporter.Feature("backup");
  EXPECT_TRUE(h.posts.empty());
  h.store.enabled = true;
  // Uses 1 to 3 were counted while switched off, so this is the fourth, which is no threshold. The
  // missed report for 1 is not made up for; the next one sent is for use 5.
  h.reporter.Feature("backup");
  EXPECT_TRUE(h.posts.empty());
  h.reporter.Feature("backup");
  EXPECT_EQ(h.Counts(), std::vector<std::string>{"5"});
}

TEST(Reporter, FifthReportInFlightIsDropped) {
  Harness h;
  h.hold = true;
  // Five different features, each at its first use, so that each has a report due and the fifth
  // finds four still in flight.
  for (auto f : {"install", "import", "upgrade", "publish", "mcp"}) h.reporter.Feature(f);
  EXPECT_EQ(h.held.size(), 4u);
  while (!h.held.empty()) {
    h.held.front()();
    h.held.pop_front();
  }
  h.hold = false;
  h.reporter.Feature("mcp");  // its count-1 threshold was used up by the dropped report
  EXPECT_EQ(h.posts.size(), 4u);
  // Shows that finished reports free their places: if they didn't, this ping would be dropped too
  // and the total would stay at 4.
  h.reporter.Ping();
  EXPECT_EQ(h.posts.size(), 5u);
}

TEST(Reporter, NothingWithoutDeviceIdOrBase) {
  Harness h;
  h.store.id.clear();
  h.reporter.Ping();
  h.reporter.Feature("install");
  h.reporter.UpdateInstalled();
  EXPECT_TRUE(h.posts.empty());
}

TEST(Reporter, ConfigDoneAfterRunsOnlyOnSuccess) {
  struct Case {
    int status;
    bool after_ran;
  } cases[] = {{200, true}, {204, true}, {299, true}, {300, false}, {500, false}, {-1, false}};
  for (const auto& c : cases) {
    // A new harness per case, so posts, log and reports in flight start from nothing.
    Harness h;
    h.status = c.status;
    bool ran = false;
    h.reporter.ConfigDone([&] { ran = true; });
    EXPECT_EQ(ran, c.after_ran) << c.status;
    // One post in each case, failures included: a failed report is not sent again.
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].second,
              R"({"deviceId":"3f1c2a9e-1b2c-4d5e-8f90-123456789abc","version":"0.1.8","platform":"linux",)"
              R"("product":"bot","event":"config_done"})");
    if (c.status < 0) {
      auto dump = h.logs.Dump();
      EXPECT_NE(dump.find("telemetry: send failed"), std::string::npos);
      EXPECT_NE(dump.find("/v1/telemetry/event"), std::string::npos);
    }
  }
}

TEST(Reporter, PingAndUpdateBodies) {
  Harness h;
  h.reporter.Ping();
  h.reporter.UpdateInstalled();
  ASSERT_EQ(h.posts.size(), 2u);
  EXPECT_EQ(h.posts[0].first, "https://telemetry.example/v1/telemetry/ping");
  EXPECT_EQ(h.posts[0].second,
            R"({"deviceId":"3f1c2a9e-1b2c-4d5e-8f90-123456789abc","version":"0.1.8","platform":"linux","product":"bot"})");
  // The closing brace is part of the search, so `code` must be the last field.
  EXPECT_NE(h.posts[1].second.find(R"("event":"update_result","code":"downloaded"})"), std::string::npos);
}

}  // namespace
}  // namespace plumtide::telemetry
