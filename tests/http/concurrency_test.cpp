// The transport shared by many threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/context.h"
#include "http/client.h"
#include "support/cfemu/emulator.h"
#include "http/fixture.h"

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

}  // namespace
}  // namespace plumtide::http
