// Preview and apply of one configuration change: the service's own cost (checks, merge, journal
// saves with their fsyncs, keychain custody) and the account calls each apply makes.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deployment/journal.h"
#include "deployment/publish.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/credentials.h"
#include "support/fakeaccount/crashing_journal.h"
#include "support/fakeaccount/fake_account.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::deployment {
namespace {

namespace fs = std::filesystem;

const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};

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

  domain::Change Change(int64_t n) {
    domain::Change c;
    c.BaseFingerprint = account->Peek(kTarget).Fingerprint;
    c.Patch.TelegramUserIDs = std::vector<int64_t>{11, n};
    c.Secrets = {domain::NewSecretEdit("MODEL_KEY_ANTHROPIC", "replace",
                                       fmt::format("sk-new-value-{:08}", n))};
    return c;
  }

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

}  // namespace
}  // namespace plumtide::deployment

BENCHMARK_MAIN();
