#include "support/harnessthreads/harness_threads.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace plumtide::testsupport {
namespace {

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

double ThreadCPUSeconds(clockid_t clock) {
  timespec t{};
  return ::clock_gettime(clock, &t) == 0 ? Seconds(t) : 0;
}

// The live marked threads' clocks, and the time of the ended ones. A thread leaves the list
// before it ends, under the lock, so every clock listed belongs to a live thread.
struct Registry {
  std::mutex mu;
  std::vector<clockid_t> live;
  double ended = 0;
};
Registry& TheRegistry() {
  static auto* r = new Registry();  // never destroyed: threads may end after static destruction
  return *r;
}

// Lives as long as its thread, once the thread is marked.
struct Mark {
  clockid_t clock{};
  explicit Mark(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
    ::pthread_getcpuclockid(::pthread_self(), &clock);
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.live.push_back(clock);
  }
  ~Mark() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.ended += ThreadCPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    r.live.erase(std::find(r.live.begin(), r.live.end(), clock));
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
};

}  // namespace

void MarkHarnessThread(const char* name) { thread_local Mark mark(name); }

double HarnessCPUSeconds() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  double total = r.ended;
  for (clockid_t clock : r.live) total += ThreadCPUSeconds(clock);
  return total;
}

}  // namespace plumtide::testsupport
