// The system-settings cache under many requests at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netproxy/proxy.h"

namespace plumtide::netproxy {
namespace {

using namespace std::chrono_literals;

TEST(SystemCacheTest, WaitersShareOneSlowRead) {
  std::atomic<int> reads{0};
  auto fn = newProxyFunc(
      [&] {
        ++reads;
        std::this_thread::sleep_for(300ms);
        return Settings{std::nullopt, "http://10.0.0.1:8080", std::nullopt, {}};
      },
      [](const char*) { return std::string(); });
  auto url = *http::ParseURL("https://api.cloudflare.com/client/v4");
  std::atomic<int> proxied{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (fn(url) == std::optional<std::string>("http://10.0.0.1:8080")) ++proxied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(proxied.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace plumtide::netproxy
