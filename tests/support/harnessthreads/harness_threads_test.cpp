// The harness's processor time: every marked thread's, live or ended, and no one else's. The
// threads burn processor time measured by their own clocks, so nothing here waits on the wall.
#include "support/harnessthreads/harness_threads.h"

#include <time.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace plumtide::testsupport {
namespace {

double OwnCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Spins until the calling thread has used `seconds` of processor time; gives its total.
double Burn(double seconds) {
  volatile unsigned sink = 0;
  while (OwnCPUSeconds() < seconds) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  return OwnCPUSeconds();
}

TEST(HarnessThreadsTest, CountsEveryMarkedThreadLiveOrEndedOnceAndNoOther) {
  const double before = HarnessCPUSeconds();
  double ended = 0;
  std::thread([&] {
    MarkHarnessThread("test-ended");
    MarkHarnessThread("test-ended");  // a second mark counts nothing twice
    ended = Burn(0.05);
  }).join();
  double unmarked = 0;
  std::thread([&] { unmarked = Burn(0.2); }).join();
  std::promise<double> burnt;
  std::promise<void> done;
  std::thread live([&] {
    MarkHarnessThread("test-live");
    MarkHarnessThread("test-live");
    burnt.set_value(Burn(0.05));
    done.get_future().wait();
  });
  const double live_cpu = burnt.get_future().get();
  const double counted = HarnessCPUSeconds() - before;
  done.set_value();
  live.join();
  EXPECT_GE(counted, ended + live_cpu);
  // What the marked threads did beside their burning (starting, waiting) is far less than the
  // unmarked thread's time, or a second count of either.
  EXPECT_LT(counted, ended + live_cpu + std::min(0.05, unmarked / 2));
  EXPECT_GE(HarnessCPUSeconds() - before, ended + live_cpu);  // the live one, now ended, still counts
}

}  // namespace
}  // namespace plumtide::testsupport
