// What the lifecycle benchmarks (install, upgrade) stand on: the signed test release, a one-model
// catalogue, a fresh account in a fresh loopback Cloudflare API emulator with the real client over
// it, and a temporary folder for the journal. One benchmark thread uses one world.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "cloudflare/client.h"
#include "deployment/lifecycle.h"
#include "modelcatalog/modelcatalog.h"
#include "release/fixture.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"

namespace plumtide::deployment::bench {

inline const std::string kBenchAccount = "0123456789abcdef0123456789abcdef";

inline release::Package TestRelease() {
  release::testing::Fixture f;
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  if (!pkg) std::abort();
  return *pkg;
}

// An install of `t` with its bucket `bucket`, one owner and the catalogue's model in both roles.
inline InstallRequest InstallOf(const domain::Target& t, std::string bucket) {
  InstallRequest r{t.AccountID, t.ScriptName, std::move(bucket), {}, "telegram"};
  r.Config.TelegramUserIDs = {42};
  r.Config.ButlerModel = R"({"provider":"workers-ai","id":"llama-x"})";
  r.Config.TaskModel = r.Config.ButlerModel;
  return r;
}

// Times `op` (a lifecycle operation run while the timing is paused) and pauses the timing again;
// false, with the benchmark skipped with the error, unless the operation published.
template <class Op>
bool TimedPublish(benchmark::State& state, Op op) {
  state.ResumeTiming();
  LifecycleOutcome out = op();
  state.PauseTiming();
  if (out.Err || out.Result.State != "published") {
    state.SkipWithError(out.Err.Text().c_str());
    return false;
  }
  return true;
}

struct EmulatedAccount {
  // `dir_prefix` names the temporary folder.
  explicit EmulatedAccount(std::string_view dir_prefix) {
    modelcatalog::Install({modelcatalog::Provider{
        "workers-ai", "Workers AI", true,
        {modelcatalog::Model{"llama-x", "Llama X", "openai-completions", "https://example.invalid", {"text"}}}}});
    emu.AddAccount(kBenchAccount, "Main");
    emu.With([](cfemu::State& s) { cfemu::Workers(s).subdomains[kBenchAccount] = "bench"; });
    client = cloudflare::newClient([this](const Context&) -> Expected<std::string> { return emu.token(); }, "0.1.8",
                                   emu.BaseURL(), nullptr, [](const Context&, std::chrono::nanoseconds) { return Ok(); });
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(dir_prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~EmulatedAccount() { std::filesystem::remove_all(dir); }
  EmulatedAccount(const EmulatedAccount&) = delete;
  EmulatedAccount& operator=(const EmulatedAccount&) = delete;

  cfemu::Emulator emu;
  std::shared_ptr<cloudflare::Client> client;
  release::Package pkg = TestRelease();
  std::filesystem::path dir;
};

}  // namespace plumtide::deployment::bench
