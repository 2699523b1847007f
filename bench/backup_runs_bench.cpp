// Exports and restores in one process, one after another, against the scripted administration
// server on loopback https (the bot's side costs next to nothing, so what is measured is ours):
// a bucket of OBJECTS small objects (OBJECT_BYTES each, 64 by default) and one task table of
// ROWS rows. First the seed's export, then RUNS rounds (10 by default) of one export and one
// restore of that export (its pre-restore snapshot included). Each line gives the seconds, the
// process's resident memory after the run (rss) and its peak so far (VmHWM, never reset: memory
// that each run's threads leave behind shows as a peak that keeps rising from run to run), and
// the load average. The process takes the application's heap policy first, as main does.
//   bench_backup_runs OBJECTS [RUNS [ROWS [OBJECT_BYTES]]]
// bench_backup_runs 100000 1 gives the restore of 100,000 small objects; bench_backup_runs 200
// 10 200000 65536 the memory over ten exports and ten restores.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "backup/operations.h"
#include "base/heap.h"
#include "ops_fixture.h"

namespace {

using namespace plumtide;
using Clock = std::chrono::steady_clock;

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}
double Load() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}
void Line(const std::string& what, int run, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-8s run=%d seconds=%.2f rss_mib=%.1f peak_rss_mib=%.1f load=%.2f\n", what.c_str(), run, seconds,
              StatusKiB("VmRSS:") / 1024.0, StatusKiB("VmHWM:") / 1024.0, Load());
  std::fflush(stdout);
}
[[noreturn]] void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepFreedHeap();
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: bench_backup_runs OBJECTS [RUNS [ROWS [OBJECT_BYTES]]]\n");
    return 2;
  }
  const int objects = std::stoi(argv[1]);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 10;
  const int rows = argc > 3 ? std::stoi(argv[3]) : 1000;
  const size_t object_bytes = argc > 4 ? std::stoul(argv[4]) : 64;
  ::umask(077);

  backup::testing::OpsWorld w;
  w.deps.Progress = nullptr;
  w.deps.HTTP = std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(300), .ca_pem = w.ca.pem()});
  int next_op = 1;
  w.deps.NewOpID = [&next_op]() -> Expected<std::string> { return fmt::format("op-{:032}", next_op++); };
  w.server.WithState([&](adminemu::State& s) {
    s.page_rows = 2000;
    adminemu::Table messages{"messages", "CREATE TABLE messages (id INTEGER PRIMARY KEY, chat INTEGER, text TEXT)", false,
                             {}};
    for (int i = 0; i < rows; ++i) {
      messages.rows.push_back(fmt::format(R"({{"__rowid":{0},"id":{0},"chat":{1},"text":"message {0} of the chat"}})",
                                          i + 1, i % 97));
    }
    s.objects["task/t1"] = {{messages}, {}};
    for (int i = 0; i < objects; ++i) {
      std::string body(object_bytes, 'a' + i % 26);
      s.bucket[fmt::format("objects/{:07}", i)] = {std::move(body), "text/plain"};
    }
  });
  const auto& target = backup::testing::kTarget;
  auto start = Clock::now();
  auto seed = backup::Export(Background(), target.AccountID, target.ScriptName, w.Archive("seed.zip"), w.deps);
  if (!seed) Die("export", seed.error());
  Line("export", 0, start);
  w.server.ClearRequests();
  for (int run = 1; run <= runs; ++run) {
    start = Clock::now();
    auto exported = backup::Export(Background(), target.AccountID, target.ScriptName, w.Archive("again.zip"), w.deps);
    if (!exported) Die("export", exported.error());
    Line("export", run, start);
    start = Clock::now();
    Status restored = backup::Restore(Background(), *w.journal, target.AccountID, target.ScriptName,
                                      w.Archive("seed.zip"), w.Snapshots(), w.deps);
    if (!restored) Die("restore", restored.error());
    Line("restore", run, start);
    std::filesystem::remove_all(w.Snapshots());
    // The scripted server keeps every request it is sent; that is the server's memory, not ours.
    w.server.ClearRequests();
  }
  return 0;
}
