// Requests per upgrade through the real Cloudflare client against the loopback API emulator: a
// Worker installed by this program, then set back to an older release (and, for the script
// upload, an older migration tag), upgraded once. Beside each run's requests stands the list of
// calls the upgrade makes: the checks (snapshot, script list), then for the script upload the
// fresh snapshot, script list, upload, snapshot after it and schedule read; for the version way
// the publish's own requests (measured by the same publish on a twin Worker) and the snapshot
// and schedule read of the verification. "beyond_list" counts requests outside it.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "cloudflare/client.h"
#include "deployment/journal.h"
#include "deployment/lifecycle.h"
#include "modelcatalog/modelcatalog.h"
#include "release/fixture.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"

namespace plumtide::deployment {
namespace {

namespace fs = std::filesystem;

const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};
const domain::Target kTwin{"0123456789abcdef0123456789abcdef", "plumtide-twin"};

release::Package Release() {
  release::testing::Fixture f;
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  if (!pkg) std::abort();
  return *pkg;
}

InstallRequest Request(const domain::Target& t) {
  InstallRequest r{t.AccountID, t.ScriptName, t.ScriptName + "-data", {}, "telegram"};
  r.Config.TelegramUserIDs = {42};
  r.Config.ButlerModel = R"({"provider":"workers-ai","id":"llama-x"})";
  r.Config.TaskModel = r.Config.ButlerModel;
  return r;
}

struct World {
  World() {
    modelcatalog::Install({modelcatalog::Provider{
        "workers-ai", "Workers AI", true,
        {modelcatalog::Model{"llama-x", "Llama X", "openai-completions", "https://example.invalid", {"text"}}}}});
    emu.AddAccount(kTarget.AccountID, "Main");
    emu.With([](cfemu::State& s) { cfemu::Workers(s).subdomains[kTarget.AccountID] = "bench"; });
    client = cloudflare::newClient([this](const Context&) -> Expected<std::string> { return emu.token(); }, "0.1.8",
                                   emu.BaseURL(), nullptr, [](const Context&, std::chrono::nanoseconds) { return Ok(); });
    std::string tmpl = (fs::temp_directory_path() / "plumtide-upgrade-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto j = NewJournal(dir / "journal");
    if (!j) std::abort();
    journal = std::make_shared<Journal>(std::move(*j));
    lifecycle = NewLifecycleWithLocker(NewClientLifecycleAPI(client), journal, pkg, nullptr, nullptr);
  }
  ~World() { fs::remove_all(dir); }

  // Installs `t`, then makes its live version one of release `version` at migration tag `tag`.
  void Older(const domain::Target& t, const std::string& version, const std::string& tag) {
    if (lifecycle->Install(Background(), Request(t)).Err) std::abort();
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

  cfemu::Emulator emu;
  std::shared_ptr<cloudflare::Client> client;
  release::Package pkg = Release();
  fs::path dir;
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
    state.ResumeTiming();
    auto out = w.lifecycle->Upgrade(Background(), kTarget, w.pkg);
    state.PauseTiming();
    if (out.Err || out.Result.State != "published") {
      state.SkipWithError(out.Err.Text().c_str());
      break;
    }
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
    state.ResumeTiming();
    auto out = w.lifecycle->Upgrade(Background(), kTarget, w.pkg);
    state.PauseTiming();
    if (out.Err || out.Result.State != "published") {
      state.SkipWithError(out.Err.Text().c_str());
      break;
    }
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
