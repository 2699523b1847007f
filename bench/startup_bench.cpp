// Start time and resident memory of the program's window next to a bare WebKitGTK window of
// ours with the program's engine settings (bench/bare_webkit_window.cpp), side by side in one run
// on the same display: the time from the process's start (its fork, so the dynamic linker and
// the static initialisers count) to the page's first message over the bridge, and the resident memory
// of the process and every process it started (web and network processes), taken once the page
// has settled. The two are started in turn, round after round, so a change in the machine's load
// falls on both; the summary gives the medians and the program's ratio to the bare window, then
// each process's memory by mapping (/proc/<pid>/smaps: Rss, Pss, Private_Dirty, Anonymous), the
// mappings where the two differ most first. Each round starts with the next subject in turn, and
// the ratio is also given as the median of each round's own ratio.
// Targets: first message <= 1.05x the bare window's; memory no more than 1.17x (the CJK fonts
// that a Chinese page needs).
// Run under scripts/with-services (display and session bus), on two pinned cores:
//   scripts/with-services taskset -c 2,3 build/bench/startup_bench [rounds, default 7]
// PLUMTIDE_BENCH_PROGRAM and PLUMTIDE_BENCH_BARE override the two binaries. PLUMTIDE_BENCH_EARLIER
// names other builds of the program (copies of the binary before a change; several are separated
// by ":"), measured in the same rounds, so that a change's before and after are told apart from
// the machine's drift; the summary then also gives the program's ratio to each, round by round.
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_memory.h"

namespace {

namespace fs = std::filesystem;

struct Subject {
  std::string label;
  std::string binary;
  std::string marker;  // the start of the stderr line that tells of the first message
};

struct Sample {
  long ms = 0;
  double mb = 0;
  size_t processes = 0;
  std::map<std::string, double> mb_by_process;  // by the processes' short names
  std::map<std::string, bench::MemoryByMapping> maps_by_process;
};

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

// Reads the child's stderr until a whole line holds `marker`; the milliseconds from `since` to
// then, or -1.
long WaitForLine(int fd, const std::string& marker, std::chrono::steady_clock::time_point since,
                 std::chrono::seconds limit) {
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
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }
  }
  return -1;
}

// Keeps reading the child's stderr so it never blocks on a full pipe while the page settles.
void Drain(int fd, std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && read(fd, chunk, sizeof chunk) <= 0) {
      std::this_thread::sleep_until(deadline);
      return;
    }
  }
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

std::string ShortName(pid_t pid) {
  std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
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

std::optional<Sample> Measure(const Subject& subject) {
  fs::path home = fs::temp_directory_path() / ("plumtide-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const auto started = std::chrono::steady_clock::now();
  Launched l = Launch(subject.binary, home);
  if (l.pid < 0) return std::nullopt;
  long ms = WaitForLine(l.err_fd, subject.marker, started, std::chrono::seconds(60));
  std::optional<Sample> out;
  if (ms >= 0) {
    Drain(l.err_fd, std::chrono::seconds(3));  // let the page settle
    Sample s{.ms = ms};
    std::vector<pid_t> tree = Tree(l.pid);
    long kb = 0;
    for (pid_t p : tree) {
      long one = ResidentKB(p);
      kb += one;
      const std::string name = p == l.pid ? std::string("main") : ShortName(p);
      s.mb_by_process[name] += static_cast<double>(one) / 1024.0;
      for (const auto& [mapping, memory] : bench::ReadMemoryByMapping(p)) s.maps_by_process[name][mapping] += memory;
    }
    s.mb = static_cast<double>(kb) / 1024.0;
    s.processes = tree.size();
    out = s;
  }
  Stop(l);
  fs::remove_all(home);
  return out;
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Summary {
  double ms, ms_min, ms_max, mb, processes;
  std::map<std::string, double> mb_by_process;
  std::map<std::string, bench::MemoryByMapping> maps_by_process;  // medians, field by field
};

// Field by field medians over the samples; a mapping missing from a sample counts as zero there.
std::map<std::string, bench::MemoryByMapping> MedianMaps(const std::vector<Sample>& samples) {
  std::map<std::string, std::map<std::string, std::vector<bench::MappingMemory>>> all;
  for (const Sample& s : samples) {
    for (const auto& [process, maps] : s.maps_by_process) {
      for (const auto& [mapping, memory] : maps) all[process][mapping];
    }
  }
  for (const Sample& s : samples) {
    for (auto& [process, maps] : all) {
      auto found = s.maps_by_process.find(process);
      for (auto& [mapping, values] : maps) {
        bench::MappingMemory m;
        if (found != s.maps_by_process.end()) {
          if (auto it = found->second.find(mapping); it != found->second.end()) m = it->second;
        }
        values.push_back(m);
      }
    }
  }
  std::map<std::string, bench::MemoryByMapping> out;
  for (const auto& [process, maps] : all) {
    for (const auto& [mapping, values] : maps) {
      auto field = [&values](long bench::MappingMemory::*f) {
        std::vector<long> v;
        for (const auto& m : values) v.push_back(m.*f);
        return Median(v);
      };
      out[process][mapping] = {field(&bench::MappingMemory::rss), field(&bench::MappingMemory::pss),
                               field(&bench::MappingMemory::private_dirty), field(&bench::MappingMemory::anonymous)};
    }
  }
  return out;
}

// Per process: both subjects' totals, then the mappings whose Rss differs most between them.
void PrintBreakdown(const Summary& bare, const Summary& program, size_t rows) {
  std::map<std::string, int> processes;
  for (const auto* s : {&bare, &program}) {
    for (const auto& [process, maps] : s->maps_by_process) processes[process];
  }
  auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
  for (const auto& [process, unused] : processes) {
    auto maps_of = [&process](const Summary& s) {
      auto it = s.maps_by_process.find(process);
      return it == s.maps_by_process.end() ? bench::MemoryByMapping{} : it->second;
    };
    const bench::MemoryByMapping a = maps_of(bare), b = maps_of(program);
    const bench::MappingMemory ta = bench::Total(a), tb = bench::Total(b);
    std::printf("\n%s  MB bare/program: Rss %.1f/%.1f  Pss %.1f/%.1f  Private_Dirty %.1f/%.1f  Anonymous %.1f/%.1f\n",
                process.c_str(), mb(ta.rss), mb(tb.rss), mb(ta.pss), mb(tb.pss), mb(ta.private_dirty),
                mb(tb.private_dirty), mb(ta.anonymous), mb(tb.anonymous));
    std::vector<std::pair<long, std::string>> order;
    std::map<std::string, int> names;
    for (const auto* maps : {&a, &b}) {
      for (const auto& [mapping, m] : *maps) names[mapping];
    }
    auto get = [](const bench::MemoryByMapping& maps, const std::string& name) {
      auto it = maps.find(name);
      return it == maps.end() ? bench::MappingMemory{} : it->second;
    };
    for (const auto& [name, unused2] : names) order.push_back({std::labs(get(b, name).rss - get(a, name).rss), name});
    std::sort(order.begin(), order.end(), std::greater<>());
    std::printf("  %-44s %17s %17s %8s\n", "mapping", "Rss bare/program", "Dirty bare/prog.", "diff");
    for (size_t i = 0; i < order.size() && i < rows && order[i].first > 0; ++i) {
      const auto x = get(a, order[i].second), y = get(b, order[i].second);
      std::printf("  %-44.44s %8.1f/%-8.1f %8.1f/%-8.1f %+8.1f\n", order[i].second.c_str(), mb(x.rss), mb(y.rss),
                  mb(x.private_dirty), mb(y.private_dirty), mb(y.rss - x.rss));
    }
  }
}

Summary Summarize(const std::vector<Sample>& samples) {
  std::vector<double> ms, mb, procs;
  for (const Sample& s : samples) {
    ms.push_back(static_cast<double>(s.ms));
    mb.push_back(s.mb);
    procs.push_back(static_cast<double>(s.processes));
  }
  std::map<std::string, std::vector<double>> by_process;
  for (const Sample& s : samples) {
    for (const auto& [name, value] : s.mb_by_process) by_process[name].push_back(value);
  }
  Summary out{Median(ms), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
              Median(mb), Median(procs), {}, MedianMaps(samples)};
  for (const auto& [name, values] : by_process) out.mb_by_process[name] = Median(values);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  if (const char* test_display = std::getenv("PLUMTIDE_TEST_DISPLAY")) setenv("DISPLAY", test_display, 1);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: needs a display (run under scripts/with-services)\n");
    return 2;
  }
  auto pick = [](const char* env, const char* fallback) { return std::string(std::getenv(env) ? std::getenv(env) : fallback); };
  std::vector<Subject> subjects = {
      {"bare WebKitGTK window", pick("PLUMTIDE_BENCH_BARE", PLUMTIDE_BENCH_DEFAULT_BARE), "bare: first-script-message "},
      {"PlumTide Bot", pick("PLUMTIDE_BENCH_PROGRAM", PLUMTIDE_BENCH_DEFAULT_PROGRAM), "shell: first-bridge-call "},
  };
  if (const char* earlier = std::getenv("PLUMTIDE_BENCH_EARLIER")) {
    // One build, or several separated by ":", each labelled by its file's folder and name.
    std::string_view list(earlier);
    while (!list.empty()) {
      const size_t end = std::min(list.find(':'), list.size());
      const fs::path binary(std::string(list.substr(0, end)));
      list.remove_prefix(std::min(end + 1, list.size()));
      if (binary.empty()) continue;
      subjects.push_back({(binary.parent_path().filename() / binary.filename()).string(), binary.string(),
                          "shell: first-bridge-call "});
    }
  }
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<std::vector<Sample>> samples(subjects.size());
  for (int round = 1; round <= rounds; ++round) {
    // Each round starts with another subject, so that none always runs right after another.
    for (size_t k = 0; k < subjects.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(round - 1)) % subjects.size();
      auto s = Measure(subjects[i]);
      if (!s) {
        std::fprintf(stderr, "startup_bench: %s never sent its first message\n", subjects[i].label.c_str());
        return 1;
      }
      std::printf("round %d  %-22s first message %5ld ms  RSS %6.1f MB  %zu processes\n", round, subjects[i].label.c_str(),
                  s->ms, s->mb, s->processes);
      std::fflush(stdout);
      samples[i].push_back(*s);
    }
  }
  std::printf("load average after: %s\n\n", LoadAverage().c_str());
  std::vector<Summary> summaries;
  for (const auto& of_subject : samples) summaries.push_back(Summarize(of_subject));
  const Summary& bare = summaries[0];
  const Summary& program = summaries[1];
  std::printf("medians of %d rounds\n", rounds);
  std::printf("%-24s %28s %16s %10s %16s\n", "", "first message ms (min-max)", "RSS MB", "processes", "ratio ms / RSS");
  for (size_t i = 0; i < subjects.size(); ++i) {
    const Summary& s = summaries[i];
    char range[64];
    std::snprintf(range, sizeof range, "%.0f (%.0f-%.0f)", s.ms, s.ms_min, s.ms_max);
    std::printf("%-24s %28s %16.1f %10.0f %8.3f/%.3f\n", subjects[i].label.c_str(), range, s.mb, s.processes, s.ms / bare.ms,
                s.mb / bare.mb);
  }
  std::printf("%-24s %28.3f %16.3f\n", "ratio (target)", program.ms / bare.ms, program.mb / bare.mb);
  std::printf("%-24s %28s %16s\n", "", "<= 1.05", "<= 1.17");
  // The same ratio taken within each round, where both ran under the same load, then its median:
  // less moved by a drift of the machine's load across the run.
  auto round_ratios = [&](size_t i, size_t against) {
    std::vector<double> ratios;
    for (size_t r = 0; r < samples[i].size(); ++r) {
      ratios.push_back(static_cast<double>(samples[i][r].ms) / static_cast<double>(samples[against][r].ms));
    }
    return ratios;
  };
  for (size_t i = 1; i < subjects.size(); ++i) {
    const std::vector<double> ratios = round_ratios(i, 0);
    std::printf("%-24s median of the rounds' ratios %.3f (%.3f-%.3f)\n", subjects[i].label.c_str(), Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
  // The program against each earlier build in the same way: a change's own effect, with no bare
  // window's spread in it. "Faster" counts the rounds where the program's first message came first.
  for (size_t i = 2; i < subjects.size(); ++i) {
    const std::vector<double> ratios = round_ratios(1, i);
    const auto faster = std::count_if(ratios.begin(), ratios.end(), [](double x) { return x < 1; });
    std::printf("program / %-14s median of the rounds' ratios %.3f (%.3f-%.3f), faster in %td of %zu rounds\n",
                subjects[i].label.c_str(), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), faster, ratios.size());
  }
  std::printf("\nRSS MB by process (medians)\n");
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-24s", subjects[i].label.c_str());
    for (const auto& [name, value] : summaries[i].mb_by_process) std::printf("  %s %.1f", name.c_str(), value);
    std::printf("\n");
  }
  std::printf("\nMemory by mapping (medians), bare window against the program\n");
  PrintBreakdown(bare, program, 16);
  return 0;
}
