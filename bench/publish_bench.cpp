// Preview and apply of one configuration change: the service's own cost (checks, merge, journal
// saves with their fsyncs, keychain custody) and the account calls each apply makes.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloudflare/client.h"
#include "deployment/journal.h"
#include "deployment/publish.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/credentials.h"
#include "release/fixture.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"
#include "support/fakeaccount/crashing_journal.h"
#include "support/fakeaccount/fake_account.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::deployment {
namespace {

namespace fs = std::filesystem;

const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};

// The n-th change of a run: new owners and a new model key over the given live fingerprint.
domain::Change NumberedChange(std::string fingerprint, int64_t n) {
  domain::Change c;
  c.BaseFingerprint = std::move(fingerprint);
  c.Patch.TelegramUserIDs = std::vector<int64_t>{11, n};
  c.Secrets = {domain::NewSecretEdit("MODEL_KEY_ANTHROPIC", "replace", fmt::format("sk-new-value-{:08}", n))};
  return c;
}

struct Bench {
  Bench() {
    modelcatalog::Install({modelcatalog::Provider{
        "anthropic", "Anthropic", false,
        {modelcatalog::Model{"claude-x", "Claude X", "anthropic-messages",
                             "https://api.anthropic.com", {"text"}}}}});
    std::string tmpl = (fs::temp_directory_path() / "plumtide-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    account = std::make_shared<fakeaccount::FakeAccount>();
    account->Seed(kTarget, "1.2.0",
                  R"({"schemaVersion":1,"owner":{"telegramUserIds":[11]},"models":{"butler":{"provider":"anthropic","id":"claude-x"},"task":{"provider":"anthropic","id":"claude-x"}},"mcpServers":[]})",
                  {{"MODEL_KEY_ANTHROPIC", "sk-old-value-000000"}, {"TELEGRAM_BOT_TOKEN", "1:tok-000000"}});
    keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
    auto j = NewJournal(dir / "journal");
    journal = std::make_shared<fakeaccount::CrashingJournal>(std::make_shared<Journal>(std::move(*j)));
    ReleaseBundle bundle{"1.2.0", R"({"version":"1.2.0"})", {{"index.js", std::string(200000, 'x')}}};
    service = NewServiceWithLocker(account, journal,
                                   platform::NewCredentialStore(keychain, "com.plumtide.bot.dev"),
                                   bundle, nullptr, nullptr);
  }
  ~Bench() { fs::remove_all(dir); }

  domain::Change Change(int64_t n) { return NumberedChange(account->Peek(kTarget).Fingerprint, n); }

  fs::path dir;
  std::shared_ptr<fakeaccount::FakeAccount> account;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain;
  std::shared_ptr<fakeaccount::CrashingJournal> journal;
  std::unique_ptr<Service> service;
};

void BM_Preview(benchmark::State& state) {
  Bench b;
  auto change = b.Change(22);
  for (auto _ : state) {
    auto out = b.service->Preview(Background(), kTarget, change);
    if (out.Err) state.SkipWithError(out.Err.Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["account_calls"] = benchmark::Counter(
      static_cast<double>(b.account->Log().size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMicrosecond);

void BM_Apply(benchmark::State& state) {
  Bench b;
  int64_t n = 100;
  size_t calls = 0;
  int posts = 0;
  int saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto change = b.Change(++n);
    size_t calls_before = b.account->Log().size();
    int posts_before = b.account->Posts();
    int saves_before = b.journal->Saves();
    state.ResumeTiming();
    auto out = b.service->Apply(Background(), kTarget, change);
    if (out.Err || out.Result.State != "published") {
      state.SkipWithError(out.Err.Text().c_str());
      break;
    }
    calls += b.account->Log().size() - calls_before;
    posts += b.account->Posts() - posts_before;
    saves += b.journal->Saves() - saves_before;
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["account_calls"] = static_cast<double>(calls) / it;
  state.counters["posts"] = posts / it;
  state.counters["journal_saves"] = saves / it;
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);

// The same through the real Cloudflare client against the loopback API emulator (no activation
// lag): requests per apply and per preview as counters.
struct EmulatorBench {
  EmulatorBench() {
    modelcatalog::Install({modelcatalog::Provider{
        "anthropic", "Anthropic", false,
        {modelcatalog::Model{"claude-x", "Claude X", "anthropic-messages",
                             "https://api.anthropic.com", {"text"}}}}});
    emu.AddAccount(kTarget.AccountID, "Main");
    emu.With([](cfemu::State& s) {
      auto bindings = json::Parse(
          R"([{"type":"durable_object_namespace","name":"BUTLER","class_name":"ButlerDO"},
              {"type":"r2_bucket","name":"ARTIFACTS","bucket_name":"plumtide-data"},
              {"type":"secret_text","name":"MODEL_KEY_ANTHROPIC","text":"sk-old-value-000000"},
              {"type":"json","name":"PLUMTIDE_CONFIG","json":{"schemaVersion":1,"owner":{"telegramUserIds":[11]},"models":{"butler":{"provider":"anthropic","id":"claude-x"},"task":{"provider":"anthropic","id":"claude-x"}},"mcpServers":[]}}])");
      cfemu::SeedWorker(s, kTarget.AccountID, kTarget.ScriptName, *bindings,
                        *json::Parse(R"({"workers/tag":"0.1.8"})"));
    });
    client = cloudflare::newClient(
        [this](const Context&) -> Expected<std::string> { return emu.token(); }, "0.1.8",
        emu.BaseURL(), nullptr, [](const Context&, std::chrono::nanoseconds) { return Ok(); });
    fixture.manifest.ResourceTemplate.DurableObjects = {{"BUTLER", "ButlerDO"}};
    fixture.Encode();
    std::string tmpl = (fs::temp_directory_path() / "plumtide-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto j = NewJournal(dir / "journal");
    service = NewServiceWithLocker(
        NewClientPublishAPI(client), std::make_shared<Journal>(std::move(*j)),
        platform::NewCredentialStore(std::make_shared<plumtide::testing::MemoryKeychain>(),
                                     "com.plumtide.bot.dev"),
        ReleaseBundle{"0.1.8", fixture.manifest_json, fixture.modules}, nullptr, nullptr);
  }
  ~EmulatorBench() { fs::remove_all(dir); }

  domain::Change Change(int64_t n) {
    return NumberedChange(client->ReadSnapshot(Background(), kTarget)->Fingerprint, n);
  }

  cfemu::Emulator emu;
  std::shared_ptr<cloudflare::Client> client;
  release::testing::Fixture fixture;
  fs::path dir;
  std::unique_ptr<Service> service;
};

void BM_PreviewEmulator(benchmark::State& state) {
  EmulatorBench b;
  auto change = b.Change(22);
  b.emu.ClearLog();
  for (auto _ : state) {
    auto out = b.service->Preview(Background(), kTarget, change);
    if (out.Err) state.SkipWithError(out.Err.Text().c_str());
  }
  state.counters["requests"] = static_cast<double>(b.emu.Log().size()) / state.iterations();
}
BENCHMARK(BM_PreviewEmulator)->Unit(benchmark::kMillisecond);

void BM_ApplyEmulator(benchmark::State& state) {
  EmulatorBench b;
  int64_t n = 100;
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Keep the emulator's history short, so that its own lists do not grow with the run.
    b.emu.With([](cfemu::State& s) {
      auto* w = cfemu::Workers(s).Find(kTarget.AccountID, kTarget.ScriptName);
      if (w->versions.size() > 2) w->versions.resize(2);
      if (w->deployments.size() > 1) w->deployments.resize(1);
    });
    auto change = b.Change(++n);
    b.emu.ClearLog();
    state.ResumeTiming();
    auto out = b.service->Apply(Background(), kTarget, change);
    state.PauseTiming();
    requests += b.emu.Log().size();
    state.ResumeTiming();
    if (out.Err || out.Result.State != "published") {
      state.SkipWithError(out.Err.Text().c_str());
      break;
    }
  }
  state.counters["requests"] = static_cast<double>(requests) / state.iterations();
}
BENCHMARK(BM_ApplyEmulator)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plumtide::deployment

BENCHMARK_MAIN();
