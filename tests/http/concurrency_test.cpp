// The transport shared by many threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/client.h"
#include "support/cfemu/emulator.h"
#include "http/fixture.h"
#include "support/wait.h"
#include "telemetryemu/telemetry_emu.h"

namespace plumtide::http {
namespace {

class TransportTest : public EmulatorFixture {};

TEST_F(TransportTest, ThreadsReuseTheSharedConnections) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = client.Do(Background(), Get("/accounts"));
        if (!r || r->status != 200) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> during = Connections();
  EXPECT_LE(during.size(), static_cast<size_t>(kThreads));

  // A later thread finds the idle connections the others left.
  emu.ClearLog();
  std::thread([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do(Background(), Get("/accounts")));
  }).join();
  for (int id : Connections()) EXPECT_TRUE(during.count(id)) << "new connection " << id;
}

using plumtide::testing::Eventually;

TEST(HeldRequestsTest, RequestsHeldOpenTogetherEachGetTheirOwnAnswer) {
  // POSTs whose answers a slow server holds back, as usage reports meet them; one more comes
  // while the others are held. Each must end with its own answer, and the transport must be
  // fit for use afterwards.
  plumtide::testing::TelemetryEmulator server;
  server.SetStatus(200);
  server.Hold();
  Client client(ClientOptions{.timeout = std::chrono::seconds(5), .redirects = RedirectPolicy::Never()});
  constexpr int kHeld = 5;
  struct Outcome {
    int status = 0;
    std::string body;
    std::string error;
  };
  std::vector<Outcome> outcomes(kHeld + 1);
  auto post = [&](int i) {
    Request req{.method = "POST", .url = server.BaseURL() + "/held", .body = std::to_string(i)};
    req.headers.Set("Content-Type", "application/json");
    req.sink.on_data = [&outcomes, i](std::string_view chunk) {
      outcomes[i].body.append(chunk);
      return Ok();
    };
    auto r = client.Do(Background(), std::move(req));
    if (r) {
      outcomes[i].status = r->status;
    } else {
      outcomes[i].error = r.error().Text();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kHeld; ++i) threads.emplace_back(post, i);
  // (Expectations only until the threads are joined: every path must release them.)
  EXPECT_TRUE(Eventually([&] { return server.Waiting() == kHeld; }));
  threads.emplace_back(post, kHeld);
  EXPECT_TRUE(Eventually([&] { return server.Waiting() == kHeld + 1; }));
  server.Release();
  for (auto& t : threads) t.join();

  std::multiset<std::string> received;
  for (const auto& r : server.Requests()) received.insert(r.body);
  EXPECT_EQ(received, (std::multiset<std::string>{"0", "1", "2", "3", "4", "5"}));
  for (int i = 0; i <= kHeld; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].error, "");
    EXPECT_EQ(outcomes[i].status, 200);
    EXPECT_EQ(outcomes[i].body, R"({"ok":true})");
  }

  auto after = client.Do(Background(), Request{.method = "POST", .url = server.BaseURL() + "/after", .body = "{}"});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, R"({"ok":true})");
}

}  // namespace
}  // namespace plumtide::http
