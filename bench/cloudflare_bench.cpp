// GetJSON over the loopback emulator against curl's own per-request time on the same server.
// Both runs report the median and the mean per request in microseconds ("median_us", "mean_us").
// Run: build/bench/bench_cloudflare (curl must be on PATH for the second figure).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <fcntl.h>

#include "cloudflare/client.h"
#include "support/cfemu/emulator.h"

extern char** environ;

namespace {

using namespace plumtide;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
const std::string kAccount = "0123456789abcdef0123456789abcdef";

void Report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["mean_us"] = sum / static_cast<double>(us.size());
}

void BM_GetJSON(benchmark::State& state) {
  cfemu::Emulator emu;
  emu.AddAccount(kAccount, "Main");
  const std::string token = emu.token();
  auto client = cloudflare::newClient(
      [&](const Context&) -> Expected<std::string> { return token; }, "", emu.BaseURL(), nullptr,
      nullptr);
  const std::string path = "/accounts";
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kCalls; ++i) {
      json::Value result;
      auto t0 = Clock::now();
      Status s = client->GetJSON(Background(), path, {}, cloudflare::IntoValue(result));
      auto t1 = Clock::now();
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::set<int> ids;
  for (const auto& r : emu.Log()) ids.insert(r.connection);
  state.counters["connections"] = static_cast<double>(ids.size());
  Report(state, us);
}
BENCHMARK(BM_GetJSON)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommandLine(benchmark::State& state) {
  cfemu::Emulator emu;
  emu.AddAccount(kAccount, "Main");
  char dir_tmpl[] = "/tmp/bench-curl-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string config = dir + "/curl.conf";
  {
    std::ofstream c(config);
    c << "silent\nheader = \"Authorization: Bearer " << emu.token() << "\"\n"
      << "header = \"Accept: application/json\"\nwrite-out = \"%{time_total}\\n\"\n";
    for (int i = 0; i < kCalls; ++i) {
      c << "output = \"/dev/null\"\nurl = \"" << emu.BaseURL() << "/accounts\"\n";
    }
  }
  std::string out = dir + "/times.txt";
  std::vector<double> us;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-K"), config.data(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("curl is not installed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    us.clear();
    std::ifstream in(out);
    for (double sec; in >> sec;) us.push_back(sec * 1e6);
  }
  std::remove(config.c_str());
  std::remove(out.c_str());
  rmdir(dir.c_str());
  if (us.size() != kCalls) {
    state.SkipWithError("curl did not report every transfer");
    return;
  }
  std::set<int> ids;
  for (const auto& r : emu.Log()) ids.insert(r.connection);
  state.counters["connections"] = static_cast<double>(ids.size());
  Report(state, us);
}
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
