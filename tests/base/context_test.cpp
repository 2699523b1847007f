#include "base/context.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plumtide {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool called = false;
  auto id = bg.OnDone([&] { called = true; });
  bg.RemoveOnDone(id);
  EXPECT_FALSE(called);
  EXPECT_TRUE(SleepFor(bg, 1ms));
}

TEST(Context, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Err());
  int calls = 0;
  ctx.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ctx.WaitFor(0ms));
  ctx.Wait();
  // Registering on an ended context runs at once.
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  auto slept = SleepFor(ctx, 10s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), kErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // later cancel keeps the first error
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));

  auto [past, cancel_past] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), kErrDeadlineExceeded));
  cancel_past();
}

TEST(Context, ParentsEndTheirChildren) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();  // a child's end stays with it
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent();
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  cancel_child();
  cancel_grandchild();

  // A child of an ended parent starts ended, with the parent's error.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), kErrCanceled));
  cancel_late();
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));

  auto [p2, c2] = WithTimeout(Background(), 1h);
  auto [shorter, c3] = WithTimeout(p2, 10ms);
  EXPECT_LT(*shorter.Deadline(), *p2.Deadline());
  EXPECT_TRUE(shorter.WaitFor(5s));
  EXPECT_FALSE(p2.Done());
  cancel_parent();
  cancel_child();
  c2();
  c3();
}

TEST(Context, WithoutCancelIgnoresTheParent) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.Done());
  cancel_child();
}

TEST(Context, RemovedCallbacksAreNotCalled) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> a = 0, b = 0;
  auto id_a = ctx.OnDone([&] { ++a; });
  ctx.OnDone([&] { ++b; });
  ctx.RemoveOnDone(id_a);
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(30s));
  EXPECT_LT(Context::Clock::now() - start, 10s);
  t.join();
}

TEST(Context, RemoveOnDoneWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started = false, finished = false;
  auto id = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  ctx.RemoveOnDone(id);
  EXPECT_TRUE(finished);  // the callback had started, so removal waited for its end
  t.join();
}

// Removal while the context is ending, before this callback's turn: it must never start, so the
// remover may free what the callback would touch as soon as RemoveOnDone returns.
TEST(Context, CallbackRemovedWhileAnEarlierOneRunsNeverStarts) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> first_running = false, release_first = false;
    ctx.OnDone([&] {
      first_running = true;
      while (!release_first) std::this_thread::yield();
    });
    auto owned = std::make_unique<int>(0);
    auto id = ctx.OnDone([p = owned.get()] { ++*p; });
    std::thread t([cancel = cancel] { cancel(); });
    while (!first_running) std::this_thread::yield();
    ctx.RemoveOnDone(id);
    EXPECT_EQ(*owned, 0);
    owned.reset();  // the remover's memory is gone: a late call would write into freed memory
    release_first = true;
    t.join();
  }
}

TEST(Context, ConcurrentCancelsAndWaiters) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::vector<CancelableContext> children;
    for (int i = 0; i < 8; ++i) children.push_back(WithCancel(parent));
    std::atomic<int> ended = 0;
    for (auto& c : children) c.ctx.OnDone([&] { ++ended; });
    std::vector<std::thread> threads;
    for (auto& c : children) {
      threads.emplace_back([ctx = c.ctx] { ctx.Wait(); });
      threads.emplace_back([cancel = c.cancel] { cancel(); });
    }
    threads.emplace_back([cancel_parent = cancel_parent] { cancel_parent(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended, 8);
    for (auto& c : children) EXPECT_TRUE(Is(c.ctx.Err(), kErrCanceled));
  }
}

// A callback may cancel its own context, or a child of it, while the parent is ending it: the
// cancel then must not wait for the very callback that is running it.
TEST(Context, CancelFromInsideAParentCallback) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<bool> ran = false;
  child.OnDone([&, cancel_child = cancel_child] {
    cancel_child();
    ran = true;
  });
  std::thread t([cancel_parent = cancel_parent] { cancel_parent(); });
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child.Done());
}

TEST(Context, AStopEndsNewWorkAndLetsWorkUnderWayFinishWithinItsGrace) {
  StoppableContext root = WithStop(Background());
  auto [derived, cancel_derived] = WithTimeout(root.ctx, 1h);
  auto [cancelled, cancel] = WithCancel(root.ctx);
  EXPECT_FALSE(root.ctx.InFlight().Done());
  EXPECT_FALSE(derived.InFlight().Done());
  // A derived context's work under way keeps the derived context's own deadline and cancel.
  EXPECT_EQ(derived.InFlight().Deadline(), derived.Deadline());
  cancel();
  EXPECT_TRUE(Is(cancelled.InFlight().Err(), kErrCanceled));

  root.stop(1h);
  for (const Context& ctx : {root.ctx, derived}) {
    EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
    EXPECT_FALSE(ctx.InFlight().Done());
  }
  // Contexts derived after the stop are ended for new work too, and still not for work under way.
  auto [late, cancel_late] = WithCancel(derived);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(late.InFlight().Done());
  cancel_late();
  EXPECT_TRUE(late.InFlight().Done());
  cancel_derived();

  // Once the grace has passed, work under way ends as well.
  StoppableContext short_grace = WithStop(Background());
  auto [child, cancel_child] = WithCancel(short_grace.ctx);
  short_grace.stop(0ms);
  EXPECT_TRUE(child.InFlight().WaitFor(60s));
  EXPECT_TRUE(short_grace.ctx.InFlight().WaitFor(60s));
  cancel_child();

  // Outside WithStop, work under way is bounded by the context itself.
  auto [plain, cancel_plain] = WithCancel(Background());
  cancel_plain();
  EXPECT_TRUE(plain.InFlight().Done());
}

}  // namespace
}  // namespace plumtide
