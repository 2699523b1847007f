#include "deployment/lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "deployment/operation.h"

namespace plumtide::deployment {
namespace {

using namespace std::chrono_literals;

const domain::Target kA{"acc", "bot-a"};
const domain::Target kB{"acc", "bot-b"};

TEST(TargetLocker, SecondLockOfOneTargetWaitsForTheRelease) {
  TargetLocker locker;
  auto first = locker.Lock(Background(), kA);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = locker.Lock(Background(), kA);
    EXPECT_TRUE(second.has_value());
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  first->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(TargetLocker, TargetsThatDifferOnlyInScriptNameDoNotWait) {
  TargetLocker locker;
  auto a = locker.Lock(Background(), kA);
  ASSERT_TRUE(a.has_value());
  auto ctx = WithTimeout(Background(), 2s);
  auto b = locker.Lock(ctx.ctx, kB);
  EXPECT_TRUE(b.has_value());
}

TEST(TargetLocker, EndedContextsFailWithTheirOwnError) {
  TargetLocker locker;
  auto cancelled = WithCancel(Background());
  cancelled.cancel();
  auto free_target = locker.Lock(cancelled.ctx, kA);
  ASSERT_FALSE(free_target.has_value());
  EXPECT_TRUE(free_target.error().SameAs(kErrCanceled));

  auto held = locker.Lock(Background(), kA);
  ASSERT_TRUE(held.has_value());
  auto deadline = WithTimeout(Background(), 30ms);
  auto waited = locker.Lock(deadline.ctx, kA);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().SameAs(kErrDeadlineExceeded));

  // A waiter cancelled while it waits gives up too.
  auto cancel_later = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel_later.cancel();
  });
  auto gave_up = locker.Lock(cancel_later.ctx, kA);
  canceller.join();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(gave_up.error().SameAs(kErrCanceled));

  // The holder's release leaves the target free for the next caller.
  held->Release();
  auto next = WithTimeout(Background(), 2s);
  EXPECT_TRUE(locker.Lock(next.ctx, kA).has_value());
}

// A waiter whose context ends just as the holder releases either takes the lock and succeeds or
// fails without it: never both, or the target would stay locked for good.
TEST(TargetLocker, WaiterCancelledAtTheReleaseLeavesTheTargetUsable) {
  TargetLocker locker;
  for (int round = 0; round < 200; ++round) {
    auto held = locker.Lock(Background(), kA);
    ASSERT_TRUE(held.has_value());
    auto waiter_ctx = WithCancel(Background());
    Expected<TargetLock> got = Fail("not run");
    std::thread waiter([&] { got = locker.Lock(waiter_ctx.ctx, kA); });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round % 7 * 100));
    held->Release();
    waiter_ctx.cancel();
    waiter.join();
    if (!got) EXPECT_TRUE(got.error().SameAs(kErrCanceled)) << got.error().Text();
    got = Fail("dropped");  // gives back what the waiter took
    auto next = WithTimeout(Background(), 2s);
    ASSERT_TRUE(locker.Lock(next.ctx, kA).has_value()) << "round " << round;
  }
}

TEST(TargetLocker, HolderReleasesOnEveryWayOut) {
  TargetLocker locker;
  auto work = [&](bool early) -> int {
    auto held = locker.Lock(Background(), kA);
    if (!held) return -1;
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(work(true), 1);
  EXPECT_EQ(work(false), 2);
  auto ctx = WithTimeout(Background(), 2s);
  auto moved = locker.Lock(ctx.ctx, kA);
  ASSERT_TRUE(moved.has_value());
  TargetLock other = std::move(*moved);
  EXPECT_TRUE(other.Held());
  other.Release();
  other.Release();  // a second release does nothing
  auto again = WithTimeout(Background(), 2s);
  EXPECT_TRUE(locker.Lock(again.ctx, kA).has_value());
}

TEST(TargetLocker, MissingLockerAndSecondClaim) {
  auto none = LockTarget(nullptr, Background(), kA);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "deployment: no target locker is configured");

  TargetLocker locker;
  auto claim = locker.ClaimOperation("op-1");
  ASSERT_TRUE(claim.has_value());
  auto second = locker.ClaimOperation("op-1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(errCode(second.error()), "OPERATION_IN_PROGRESS");
  EXPECT_TRUE(locker.ClaimOperation("op-2").has_value());
  claim->Release();
  EXPECT_TRUE(locker.ClaimOperation("op-1").has_value());
}

TEST(TargetLocker, ManyThreadsNeverHoldOneTargetTogether) {
  TargetLocker locker;
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto held = locker.Lock(Background(), kA);
        ASSERT_TRUE(held.has_value());
        int now = ++inside;
        worst = std::max(worst.load(), now);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(worst.load(), 1);
}

}  // namespace
}  // namespace plumtide::deployment
