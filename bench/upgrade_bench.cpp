// Requests per upgrade through the real Cloudflare client against the loopback API emulator: a
// Worker installed by this program, then set back to an older release (and, for the script
// upload, an older migration tag), upgraded once. Beside each run's requests stands the list of
// calls the upgrade makes: the checks (snapshot, script list), then for the script upload the
// fresh snapshot, script list, upload, snapshot after it and schedule read; for the version way
// the publish's own requests (measured by the same publish on a twin Worker) and the snapshot
// and schedule read of the verification. "beyond_list" counts requests outside it.
#include <benchmark/benchmark.h>

#include "deployment/journal.h"
#include "lifecycle_world.h"

namespace plumtide::deployment {
namespace {

const domain::Target kTarget{bench::kBenchAccount, "plumtide-bot"};
const domain::Target kTwin{bench::kBenchAccount, "plumtide-twin"};

struct World : bench::EmulatedAccount {
  World() : EmulatedAccount("plumtide-upgrade-bench") {
    auto j = NewJournal(dir / "journal");
    if (!j) std::abort();
    journal = std::make_shared<Journal>(std::move(*j));
    lifecycle = NewLifecycleWithLocker(NewClientLifecycleAPI(client), journal, pkg, nullptr, nullptr);
  }

  // Installs `t`, then makes its live version one of release `version` at migration tag `tag`.
  void Older(const domain::Target& t, const std::string& version, const std::string& tag) {
    if (lifecycle->Install(Background(), bench::InstallOf(t, t.ScriptName + "-data")).Err) std::abort();
    emu.With([&](cfemu::State& s) {
      cfemu::Worker* w = cfemu::Workers(s).Find(t.AccountID, t.ScriptName);
      w->versions.front().annotations.Set("workers/tag", json::Value::String(version));
      w->migration_tag = tag;
      for (cfemu::Script& sc : s.FindAccount(t.AccountID)->scripts) {
        if (sc.id == t.ScriptName) sc.migration_tag = tag;
      }
    });
  }

  size_t SnapshotRequests(const domain::Target& t) {
    size_t before = emu.Log().size();
    (void)client->ReadSnapshot(Background(), t);
    return emu.Log().size() - before;
  }

  std::shared_ptr<Journal> journal;
  std::unique_ptr<Lifecycle> lifecycle;
};

void Report(benchmark::State& state, size_t requests, size_t list) {
  const double it = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(requests) / it;
  state.counters["part_list"] = static_cast<double>(list) / it;
  state.counters["beyond_list"] = (static_cast<double>(requests) - static_cast<double>(list)) / it;
}

void BM_UpgradeScriptUpload(benchmark::State& state) {
  size_t requests = 0, list = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    w.Older(kTarget, "0.1.5", "v1");
    const size_t snapshot = w.SnapshotRequests(kTarget);
    w.emu.ClearLog();
    if (!bench::TimedPublish(state, [&] { return w.lifecycle->Upgrade(Background(), kTarget, w.pkg); })) break;
    requests += w.emu.Log().size();
    // checks: snapshot + scripts; under the lock: snapshot + scripts + upload; after: snapshot +
    // schedules (already the template's).
    list += (snapshot + 1) + (snapshot + 2) + (snapshot + 1);
    state.ResumeTiming();
  }
  Report(state, requests, list);
}
BENCHMARK(BM_UpgradeScriptUpload)->Unit(benchmark::kMillisecond);

void BM_UpgradeVersion(benchmark::State& state) {
  size_t requests = 0, list = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    w.Older(kTarget, "0.1.5", "v2");
    w.Older(kTwin, "0.1.5", "v2");
    const size_t snapshot = w.SnapshotRequests(kTarget);
    // The publish alone, on the twin.
    auto twin = w.client->ReadSnapshot(Background(), kTwin);
    if (!twin) std::abort();
    auto publish = NewServiceWithLocker(NewClientLifecycleAPI(w.client), w.journal, nullptr, BundleOf(w.pkg), nullptr,
                                        nullptr);
    domain::Change change;
    change.BaseFingerprint = twin->Fingerprint;
    change.AllowReleaseChange = true;
    w.emu.ClearLog();
    if (publish->Apply(Background(), kTwin, change).Err) std::abort();
    const size_t apply = w.emu.Log().size();
    w.emu.ClearLog();
    if (!bench::TimedPublish(state, [&] { return w.lifecycle->Upgrade(Background(), kTarget, w.pkg); })) break;
    requests += w.emu.Log().size();
    // checks: snapshot + scripts; the publish; verification: snapshot + schedules.
    list += (snapshot + 1) + apply + (snapshot + 1);
    state.ResumeTiming();
  }
  Report(state, requests, list);
}
BENCHMARK(BM_UpgradeVersion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plumtide::deployment

BENCHMARK_MAIN();
