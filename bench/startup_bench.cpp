// Start time and resident memory of the program's window against a bare WebKitGTK window of
// ours, side by side on the same display: time from the process's start to the page's first
// message over the bridge, and the resident memory of the process and every process it started
// (web and network processes), taken once the page has settled.
// Run under scripts/with-services (display and session bus):
//   scripts/with-services build/bench/startup_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Launched {
  pid_t pid = -1;
  int err_fd = -1;
};

Launched Launch(const std::string& binary, const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("PLUMTIDE_SHELL_TRACE", "1", 1);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the child's stderr until a line holds `marker`; the number after it, or -1.
long WaitForLine(int fd, const std::string& marker, std::chrono::seconds limit) {
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = buffer.find(marker);
    if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
      return std::atol(buffer.c_str() + at + marker.size());
    }
  }
  return -1;
}

// The process and all its descendants.
std::vector<pid_t> Tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(out[i]) / "task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child;
      while (children >> child) out.push_back(child);
    }
  }
  return out;
}

long ResidentKB(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void Stop(const Launched& l) {
  kill(-l.pid, SIGTERM);
  int status = 0;
  waitpid(l.pid, &status, 0);
  close(l.err_fd);
  // The web processes go with their parent; give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Measure(benchmark::State& state, const char* binary_env, const char* fallback, const std::string& marker) {
  const char* binary = std::getenv(binary_env) ? std::getenv(binary_env) : fallback;
  if (const char* test_display = std::getenv("PLUMTIDE_TEST_DISPLAY")) setenv("DISPLAY", test_display, 1);
  if (!std::getenv("DISPLAY") || !binary) {
    state.SkipWithError("needs DISPLAY and the binaries (run under scripts/with-services)");
    return;
  }
  double total_ms = 0, total_mb = 0, processes = 0;
  for (auto _ : state) {
    fs::path home = fs::temp_directory_path() / ("plumtide-bench-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    Launched l = Launch(binary, home);
    long ms = WaitForLine(l.err_fd, marker, std::chrono::seconds(60));
    if (ms < 0) {
      Stop(l);
      state.SkipWithError("the page never sent its first message");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page settle
    long kb = 0;
    std::vector<pid_t> tree = Tree(l.pid);
    for (pid_t p : tree) kb += ResidentKB(p);
    Stop(l);
    fs::remove_all(home);
    state.SetIterationTime(static_cast<double>(ms) / 1000.0);
    total_ms += static_cast<double>(ms);
    total_mb += static_cast<double>(kb) / 1024.0;
    processes += static_cast<double>(tree.size());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["first_message_ms"] = total_ms / n;
  state.counters["rss_MB"] = total_mb / n;
  state.counters["processes"] = processes / n;
}

void BM_PlumTideWindow(benchmark::State& state) { Measure(state, "PLUMTIDE_BENCH_PROGRAM", PLUMTIDE_BENCH_DEFAULT_PROGRAM, "shell: first-bridge-call "); }
void BM_BareWebKitWindow(benchmark::State& state) { Measure(state, "PLUMTIDE_BENCH_BARE", PLUMTIDE_BENCH_DEFAULT_BARE, "bare: first-script-message "); }

BENCHMARK(BM_BareWebKitWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlumTideWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
