// Requests per install through the real Cloudflare client against the loopback API emulator:
// a fresh install, and an install continued after a crash at each journal save. Beside each
// run's requests stands the list of calls the install's steps make for what is left to do
// (preflight 3, bucket read and creation, script list and upload, subdomain, schedule read and
// write, the snapshot's own requests); "beyond_list" counts requests outside it.
#include <benchmark/benchmark.h>

#include "deployment/journal.h"
#include "lifecycle_world.h"
#include "support/fakeaccount/crashing_journal.h"

namespace plumtide::deployment {
namespace {

const domain::Target kTarget{bench::kBenchAccount, "plumtide-bot"};
constexpr std::string_view kBucket = "plumtide-data";

InstallRequest Request() { return bench::InstallOf(kTarget, std::string(kBucket)); }

// A fresh account in a fresh emulator, a journal folder, and lifecycles over them.
struct World : bench::EmulatedAccount {
  World() : EmulatedAccount("plumtide-install-bench") {}

  // A new process: a fresh lifecycle over the same journal folder, crashing at save `crash_at`.
  std::unique_ptr<Lifecycle> Process(int crash_at) {
    crash = std::make_shared<fakeaccount::CrashSwitch>();
    auto j = NewJournal(dir / "journal");
    journal = std::make_shared<fakeaccount::CrashingJournal>(std::make_shared<Journal>(std::move(*j)), crash);
    if (crash_at > 0) journal->FaultAt(crash_at, fakeaccount::CrashingJournal::Fault::kCrashAfter);
    return NewLifecycleWithLocker(NewClientLifecycleAPI(client), journal, pkg, nullptr, nullptr);
  }

  // The calls the steps make for what the newest record has left to do, counted as requests.
  size_t PartList(size_t snapshot_requests) {
    auto j = NewJournal(dir / "journal");
    auto records = j->List();
    const OperationRecord* rec = records && !records->empty() ? &records->back() : nullptr;
    auto done = [&](size_t i) { return rec && rec->Steps.size() > i && rec->Steps[i].State == "published"; };
    bool bucket_exists = false, schedules_set = false;
    emu.With([&](cfemu::State& s) {
      for (const cfemu::Bucket& b : cfemu::Workers(s).buckets[kTarget.AccountID]) bucket_exists |= b.name == kBucket;
      const cfemu::Worker* w = cfemu::Workers(s).Find(kTarget.AccountID, kTarget.ScriptName);
      schedules_set = w && w->schedules == std::vector<std::string>{"*/5 * * * *"};
    });
    size_t n = 3;                                  // preflight: scripts, buckets, subdomain
    if (!done(1)) n += bucket_exists ? 1 : 2;      // bucket read (and creation)
    if (!done(2)) n += 2;                          // script list and upload
    if (!done(3)) n += 1;                          // workers.dev address
    if (!done(5)) n += schedules_set ? 1 : 2;      // schedule read (and write)
    return n + snapshot_requests;                  // verification
  }

  std::shared_ptr<fakeaccount::CrashSwitch> crash;
  std::shared_ptr<fakeaccount::CrashingJournal> journal;
};

// Requests of one snapshot read of the installed Worker.
size_t SnapshotRequests(World& w) {
  w.emu.ClearLog();
  (void)w.client->ReadSnapshot(Background(), kTarget);
  return w.emu.Log().size();
}

void BM_InstallFresh(benchmark::State& state) {
  size_t requests = 0, list = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    auto lifecycle = w.Process(0);
    size_t expected = w.PartList(0);
    if (!bench::TimedPublish(state, [&] { return lifecycle->Install(Background(), Request()); })) break;
    requests += w.emu.Log().size();
    list += expected + SnapshotRequests(w);
    state.ResumeTiming();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["requests"] = requests / it;
  state.counters["part_list"] = list / it;
  state.counters["beyond_list"] = (static_cast<double>(requests) - static_cast<double>(list)) / it;
}
BENCHMARK(BM_InstallFresh)->Unit(benchmark::kMillisecond);

// Arg: the journal save after which the first process crashes (one per save of a fresh run).
void BM_InstallContinued(benchmark::State& state) {
  const int crash_at = static_cast<int>(state.range(0));
  size_t first = 0, continued = 0, list = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    auto crashing = w.Process(crash_at);
    (void)crashing->Install(Background(), Request());
    first += w.emu.Log().size();
    auto fresh = w.Process(0);
    // Saved as "published" before the crash: nothing is left to continue.
    bool finished = false;
    if (auto records = NewJournal(w.dir / "journal")->List(); records && !records->empty()) {
      finished = records->back().State == "published";
    }
    size_t before = w.emu.Log().size();
    size_t expected = 0;
    state.ResumeTiming();
    if (!finished) {
      state.PauseTiming();
      expected = w.PartList(0);
      if (!bench::TimedPublish(state, [&] { return fresh->Install(Background(), Request()); })) break;
      continued += w.emu.Log().size() - before;
      list += expected + SnapshotRequests(w);
      state.ResumeTiming();
    }
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["requests_before_crash"] = first / it;
  state.counters["requests_continued"] = continued / it;
  state.counters["part_list"] = list / it;
  state.counters["beyond_list"] = (static_cast<double>(continued) - static_cast<double>(list)) / it;
}
BENCHMARK(BM_InstallContinued)->DenseRange(1, 15)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plumtide::deployment

BENCHMARK_MAIN();
