// The page's call, the wait and the account-choice timer acting on one sign-in at once: whoever
// finishes the attempt first sends its one final event, and nothing of that attempt follows it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "signin_fixture.h"

namespace plumtide::app {
namespace {

using testing::SignInFixture;
using namespace std::chrono_literals;

// Checks the events of one attempt: "waiting_browser", at most one "select_account", then
// exactly one final event and nothing after it. Gives the final state.
std::string CheckOneFinalEvent(const std::vector<std::string>& states) {
  EXPECT_GE(states.size(), 2u);
  if (states.size() < 2) return "";
  EXPECT_EQ(states.front(), "waiting_browser");
  size_t i = 1;
  if (states[i] == "select_account") ++i;
  EXPECT_EQ(states.size(), i + 1) << ::testing::PrintToString(states);
  return states.back();
}

// Starts both functions together.
void Race(const std::function<void()>& a, const std::function<void()>& b) {
  std::atomic<int> ready{0};
  auto run = [&](const std::function<void()>& f) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    f();
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
}

TEST(SignInConcurrency, CancelRacingTheWaitAndTheTimer) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SignInFixture f;
    f.choiceLimit = std::chrono::microseconds(rng() % 300);
    Service& s = f.Make();
    auto id = s.StartCloudflareLogin();
    ASSERT_TRUE(id);
    auto session = f.Session();
    const int spin = static_cast<int>(rng() % 2000);
    plumtide::Status cancelled;
    Race([&] { session->AnswerAccounts(2); },
         [&] {
           for (volatile int i = 0; i < spin; ++i) {
           }
           cancelled = s.CancelCloudflareLogin(*id);
         });
    f.Close();
    std::string final_state = CheckOneFinalEvent(f.events.States());
    EXPECT_TRUE(final_state == "cancelled" || final_state == "timeout") << final_state;
    EXPECT_EQ(static_cast<bool>(cancelled), final_state == "cancelled");
    EXPECT_TRUE(session->Completed().empty());
    if (HasFailure()) break;
  }
}

TEST(SignInConcurrency, ConfirmRacingCancelAndTheTimer) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    SignInFixture f;
    f.choiceLimit = std::chrono::microseconds(200 + rng() % 800);
    Service& s = f.Make();
    auto id = s.StartCloudflareLogin();
    ASSERT_TRUE(id);
    f.Session()->AnswerAccounts(2);
    ASSERT_TRUE(f.events.WaitFor(2));
    plumtide::Status confirmed, cancelled;
    Race([&] { confirmed = s.ConfirmCloudflareAccount("acc-2"); }, [&] { cancelled = s.CancelCloudflareLogin(*id); });
    f.Close();
    std::string final_state = CheckOneFinalEvent(f.events.States());
    if (final_state == "connected") EXPECT_TRUE(confirmed);
    EXPECT_EQ(static_cast<bool>(cancelled), final_state == "cancelled");
    if (HasFailure()) break;
  }
}

TEST(SignInConcurrency, OneOfTwoStartsWins) {
  for (int round = 0; round < 100; ++round) {
    SignInFixture f;
    Service& s = f.Make();
    Expected<std::string> a, b;
    Race([&] { a = s.StartCloudflareLogin(); }, [&] { b = s.StartCloudflareLogin(); });
    ASSERT_NE(static_cast<bool>(a), static_cast<bool>(b));
    EXPECT_EQ((a ? b : a).error().Text(), "CLOUDFLARE_LOGIN_IN_PROGRESS: 已有 Cloudflare 登录正在进行");
    EXPECT_EQ(f.auth->begins, 1);
    f.Close();
    EXPECT_EQ(f.events.States(), std::vector<std::string>{"waiting_browser"});
  }
}

}  // namespace
}  // namespace plumtide::app
