/*
 * Runs Token, Status and Disconnect of one service from several threads to check that they agree
 * on the outcome. Both tests store a sign-in whose 30-second lifetime already calls for a refresh,
 * and slow down the token answer so that the calls can overlap. Results are judged only after the
 * threads have been joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth/errors.h"
#include "auth/fixture.h"

namespace plumtide::auth {
namespace {

TEST(TokenConcurrencyTest, ConcurrentCallsShareOneRefresh) {
  testing::Fixture f;
  f.oauth.AddRefreshToken("r0");
  ASSERT_TRUE(f.Service()->StoreLogin(Background(), {"a0", "r0", 30}, "0123456789abcdef0123456789abcdef", "P"));
  f.oauth.SetTokenDelay(std::chrono::milliseconds(200));  // both callers arrive while it runs

  constexpr int kCallers = 4;
  // One slot for each thread, sized before they start, so the writes need no lock.
  std::vector<Expected<std::string>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = f.Service()->Token(Background()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.oauth.TokenRequests("refresh_token"), 1);
  auto issued = f.oauth.IssuedAccessTokens();
  ASSERT_EQ(issued.size(), 1u);
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(*g, issued[0]);
  }
}

TEST(TokenConcurrencyTest, StatusAndDisconnectDuringRefresh) {
  testing::Fixture f;
  f.oauth.AddRefreshToken("r0");
  ASSERT_TRUE(f.Service()->StoreLogin(Background(), {"a0", "r0", 30}, "0123456789abcdef0123456789abcdef", "P"));
  f.oauth.SetTokenDelay(std::chrono::milliseconds(50));
  std::thread refresher([&] { (void)f.Service()->Token(Background()); });
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) (void)f.Service()->Status(Background());
  });
  std::thread leaver([&] { (void)f.Service()->Disconnect(Background()); });
  refresher.join();
  reader.join();
  leaver.join();
  // Whichever ran first, the sign-out leaves nothing behind.
  EXPECT_EQ(f.Service()->Status(Background()).Conn.State, "disconnected");
  // The search is for the key prefix, so a refresh that finishes late must not write its token
  // back.
  EXPECT_EQ(f.Vault().find("cloudflare.oauth"), std::string::npos);
}

}  // namespace
}  // namespace plumtide::auth
