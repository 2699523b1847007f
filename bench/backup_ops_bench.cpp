// Export and restore at size through the real bot: the release installed into the Cloudflare
// API emulator, run by workerd over https on loopback, seeded with SIZE MiB of bucket objects
// (OBJECT_MIB each, 8 by default, half incompressible) and ROWS rows in one task table. Each
// round (ROUNDS, 3 by default, 1 past 2 GiB of objects) runs ours and curl's side by side:
//   export          Export into an archive
//   export-rows     its database phase: every table's pages fetched and written with the
//                   writer's checks, up to the listing of the bucket
//   export-objects  its object phase together with the check of the finished archive
//   export-check    that check alone: Open of the temporary file with every check, before the
//                   archive takes its name
//   curl-rows       curl replaying the export's page requests of the large table, one connection
//   curl            curl downloads every object from the same bot, one after another, one connection,
//                   each into a file as the export writes its archive
//   restore         Restore of that archive (its pre-restore snapshot included); skipped, with a
//                   line saying so, when /tmp lacks the room it needs beside the archive (the
//                   snapshot, curl's copy of the objects and the copy curl uploads from)
//   restore-phases  the restore's phases as its progress reports them, each with its seconds
//                   (the snapshot's in the first "database" and "objects")
//   floor           what the restore's bytes cost curl: the snapshot's download (every object
//                   and the large table's pages) plus the upload (the table's restore requests
//                   with the same bodies, then every object put back), floor-parts each part. It
//                   leaves out the work only the restore must do on the same cores: compress,
//                   write and sync the snapshot, check the archive beside it (its dry run and
//                   every object inflated), check the snapshot, and inflate each object again to
//                   send it; restore-cpu against floor-cpu shows what that work costs
//   object-read     reading every object out of the archive as the restore reads it (inflate and
//                   CRC-32), which the restore does for a large object on a thread beside the one
//                   that sends it, up to four 1 MiB buffers ahead
// The restore's rounds (BENCH_RESTORE_ROUNDS in the environment, else ROUNDS) alternate which
// side goes first, and each part is set against curl's apart: restore-snapshot (start to the
// first "clearing": the snapshot's export, the archive's full check beside it and the snapshot's
// own check, of which curl does only the download) against curl's download, restore-rows
// against curl's row upload and restore-objects (the last "objects" phase) against curl's
// object upload. restore-cpu and floor-cpu give the processor time of the snapshot part (curl's
// download) and of the object uploads: this process's threads (self: the restore, and the
// forwarder in front of workerd, which carries curl's requests too), curl's process and the bot's
// workerd. Then inspect (the preview's Inspect of the finished archive) once, and the
// medians over the rounds, each with its range, with ours against curl's as a ratio. Each line
// gives bytes, seconds, MB/s, the peak RSS of this process during that phase (reset before each phase through /proc/self/clear_refs) and
// the load average; rows-cpu gives the processor time of each rows phase, whole and per row of
// the large table, each side counting only the client's own work. Ours (export=) is the
// threads the export runs in this process: the calling thread, its page fetch and dry-run
// threads, anything they start; that is every thread of this process but the harness's, whose
// time is given apart (harness=): the forwarder in front of workerd (which carries curl's
// requests too), the API emulator's threads and workerd's watcher, each marked as it starts
// (support/harnessthreads). curl's (curl=) is its process. With BENCH_ROWS_ONLY the bot's
// workerd (bot=) is given beside each. The bucket, the archive and (up to 2 GiB) the
// restore's copies need up to three times SIZE of free disk under /tmp (twice SIZE past 2 GiB,
// where the restore runs only if the room is there); without it the bench says so and stops.
// With BENCH_ROWS_ONLY=1 in the environment only the rows are measured: the export and
// curl-rows, no object download by curl, no inspect, no restore.
//   bench_backup_ops SIZE_MIB ROWS [OBJECT_MIB [ROUNDS]]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/operations.h"
#include "cloudflare/client.h"
#include "deployment/journal.h"
#include "deployment/publish.h"
#include "modelcatalog/modelcatalog.h"
#include "release/package.h"
#include "support/cfemu/emulator.h"
#include "support/harnessthreads/harness_threads.h"
#include "support/keychain/memory_keychain.h"
#include "support/workerdhost/workerd_host.h"
#include "backup_ops_measure.h"

namespace {

using namespace plumtide;
using bench::CPUSeconds;
using bench::Load;
using bench::Must;
using bench::PeakKiB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kWorker = "plumtide-bot";


void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
void Line(const std::string& phase, int64_t bytes, double seconds, long peak_kib) {
  std::printf("%-16s bytes=%lld seconds=%.2f MB/s=%.1f peak_rss_mib=%.1f load=%.2f\n", phase.c_str(),
              static_cast<long long>(bytes), seconds, bytes / 1e6 / seconds, peak_kib / 1024.0, Load());
  std::fflush(stdout);
}
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
// ours against the reference, in time: below 1 is faster than the reference.
void Ratio(const std::string& what, const std::vector<double>& ours, const std::string& ref_name,
           const std::vector<double>& ref) {
  const double a = Median(ours), b = Median(ref);
  auto [ours_min, ours_max] = std::minmax_element(ours.begin(), ours.end());
  auto [ref_min, ref_max] = std::minmax_element(ref.begin(), ref.end());
  std::printf("median %-16s ours=%.2fs (%.2f-%.2f) %s=%.2fs (%.2f-%.2f) time_ratio=%.2fx rounds=%zu load=%.2f\n",
              what.c_str(), a, ours.empty() ? 0 : *ours_min, ours.empty() ? 0 : *ours_max, ref_name.c_str(), b,
              ref.empty() ? 0 : *ref_min, ref.empty() ? 0 : *ref_max, a / b, ours.size(), Load());
  std::fflush(stdout);
}
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
// Processor seconds so far of this process's live children (the bot's workerd).
double LiveChildrenCPUSeconds() {
  double total = 0;
  const long tick = ::sysconf(_SC_CLK_TCK);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// Processor seconds so far: this process's threads (the restore, and the forwarder in front of
// workerd, which carries curl's requests too), its waited-for children (curl) and the bot.
struct CPUMark {
  double self = 0, curl = 0, bot = 0;
  static CPUMark Now() { return {CPUSeconds(RUSAGE_SELF), CPUSeconds(RUSAGE_CHILDREN), LiveChildrenCPUSeconds()}; }
};
std::string CPUText(const CPUMark& a, const CPUMark& b) {
  return fmt::format("self={:.2f}s curl={:.2f}s bot={:.2f}s", b.self - a.self, b.curl - a.curl, b.bot - a.bot);
}

// One curl process running the requests one after another over one connection, each with the
// token and the operation id of a lease the caller holds.
struct CurlRequest {
  std::string method;
  std::string url;
  std::string body_file;    // POST: sent as the JSON body
  std::string upload_file;  // PUT: the object's bytes
  std::string content_type;
  std::string output_file;  // where the answer goes; empty: nowhere
};
Expected<double> RunCurl(const fs::path& dir, const std::string& ca, const std::string& token, const std::string& op,
                         const std::vector<CurlRequest>& requests) {
  const fs::path cfg_path = dir / "curl.cfg";
  {
    std::ofstream cfg(cfg_path);
    for (size_t i = 0; i < requests.size(); ++i) {
      const CurlRequest& r = requests[i];
      if (i > 0) cfg << "next\n";
      cfg << "silent\nshow-error\nfail\noutput = \"" << (r.output_file.empty() ? "/dev/null" : r.output_file) << "\"\n";
      cfg << "cacert = \"" << ca << "\"\n";
      cfg << "header = \"Authorization: Bearer " << token << "\"\n";
      cfg << "header = \"X-Backup-Op: " << op << "\"\n";
      cfg << "request = \"" << r.method << "\"\n";
      if (!r.body_file.empty()) cfg << "data-binary = \"@" << r.body_file << "\"\n";
      if (!r.upload_file.empty()) cfg << "upload-file = \"" << r.upload_file << "\"\n";
      if (!r.content_type.empty()) cfg << "header = \"Content-Type: " << r.content_type << "\"\n";
      cfg << "url = \"" << r.url << "\"\n";
    }
  }
  auto start = Clock::now();
  int rc = std::system(fmt::format("curl -K '{}'", cfg_path.string()).c_str());
  auto end = Clock::now();
  fs::remove(cfg_path);
  for (const CurlRequest& r : requests) {
    if (!r.output_file.empty()) fs::remove(r.output_file);
  }
  if (rc != 0) return Fail(fmt::format("curl failed: {}", rc));
  return Seconds(start, end);
}
std::string WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// Generated bytes, never held whole: half random blocks, half text-like ones.
class GenStream final : public backup::ByteStream {
 public:
  GenStream(uint64_t seed, int64_t size) : s_(seed | 1), left_(size) {}
  Expected<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    for (size_t i = 0; i < k; ++i, ++at_) {
      if ((at_ / 4096) % 2 == 0) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        buf[i] = static_cast<char>(s_);
      } else {
        buf[i] = "message reply user channel task ok\n"[at_ % 36];
      }
    }
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  Status Close() override { return Ok(); }

 private:
  uint64_t s_;
  int64_t left_;
  uint64_t at_ = 0;
};

uint64_t FreeTmpBytes() {
  struct statvfs vfs{};
  if (::statvfs("/tmp", &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_backup_ops SIZE_MIB ROWS [OBJECT_MIB [ROUNDS]]\n");
    return 2;
  }
  const int64_t total = std::stoll(argv[1]) << 20;
  const int rows = std::stoi(argv[2]);
  const int64_t kObjectSize = (argc >= 4 ? std::stoll(argv[3]) : 8) << 20;
  const bool rows_only = [] {
    const char* v = std::getenv("BENCH_ROWS_ONLY");
    return v && std::string_view(v) == "1";
  }();
  const int rounds = argc == 5 ? std::max(1, std::stoi(argv[4])) : total > (int64_t{2} << 30) ? 1 : 3;
  {
    // The bucket and the archive, and up to 2 GiB the restore's copies too.
    const uint64_t copies = total > (int64_t{2} << 30) ? 2 : 3;
    const uint64_t need = copies * static_cast<uint64_t>(total) + (uint64_t{1} << 30);
    if (const uint64_t free = FreeTmpBytes(); free < need) {
      std::printf("skipped: %lld MiB of objects need about %llu MiB free under /tmp, %llu MiB are\n",
                  static_cast<long long>(total >> 20), static_cast<unsigned long long>(need >> 20),
                  static_cast<unsigned long long>(free >> 20));
      return 0;
    }
  }
  ::umask(077);  // curl's configuration below holds the token
  char tmpl[] = "/tmp/plumtide-bench-backup-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  if (!modelcatalog::LoadBuiltin()) return 1;

  // The bot, installed and live.
  cfemu::Emulator emu;
  emu.AddAccount(kAccount, "Main");
  workerdhost::Options host_options;
  host_options.state_dir = dir / "workerd";
  auto host = Must(workerdhost::Host::Start(emu, kAccount, kWorker, host_options), "start workerd");
  auto client = cloudflare::newClient([&emu](const Context&) -> Expected<std::string> { return emu.token(); },
                                      "0.1.8", emu.BaseURL(), nullptr, nullptr);
  auto package = Must(release::LoadEmbedded(Must(release::TrustedReleaseKeys(), "release keys")), "release");
  const domain::Target target{kAccount, kWorker};
  cloudflare::ScriptUploadPlan plan;
  plan.ConfigJSON = R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{)"
                    R"("butler":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-120b"},)"
                    R"("task":{"provider":"workers-ai","id":"@cf/openai/gpt-oss-20b"}},"mcpServers":[]})";
  plan.BucketName = "plumtide-data";
  plan.PlainVars = {{"ACTIVE_CHANNEL", "telegram"}, {"PUBLIC_BASE_URL", host->BaseURL()}};
  Must(client->UploadScript(Background(), target, package.ManifestJSON(), package.Modules(), plan), "install");
  Must(host->WaitLive(), "workerd");

  // The program's own objects: publish service, credential store, token, journal.
  auto keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  auto creds = platform::NewCredentialStore(keychain, "com.plumtide.bot.dev");
  auto locker = deployment::NewTargetLocker();
  std::shared_ptr<deployment::Service> publish = deployment::NewServiceWithLocker(
      deployment::NewClientPublishAPI(client),
      std::make_shared<deployment::Journal>(Must(deployment::NewJournal(dir / "journal"), "journal")), creds,
      deployment::BundleOf(package), nullptr, locker);
  auto tokens = std::make_shared<botadmin::AdminTokens>(botadmin::TokenDeps{
      botadmin::NewClientSnapshotReader(client), botadmin::NewServicePublisher(publish), creds, nullptr});
  auto journal = Must(backup::NewRestoreJournal(dir / "restore"), "restore journal");
  auto http = std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(300), .ca_pem = host->CAPem()});
  const std::string token = Must(botadmin::EnsureAdminToken(Background(), *tokens, kAccount, kWorker), "token").Token;
  Must(host->WaitLive(), "workerd with the token");

  // Seed: the rows in 1 MiB pages, then the objects.
  const std::vector<std::string> indexes{bench::kLargeTableIndex};
  {
    auto admin = backup::NewAdminClient(host->BaseURL(), token, "op-seed0000000000000000000000000000", http.get());
    Status up = botadmin::WaitForAdmin(Background(), admin, botadmin::WaitOptions{std::chrono::seconds(30)});
    Must(up, "bot ready");
    Must(admin.Acquire(Background(), "restore"), "seed lease");
    const backup::TableSchema tasks{"tasks", "CREATE TABLE tasks (id TEXT PRIMARY KEY)", false};
    Must(admin.RestoreBegin(Background(), "butler", "", {tasks}, {}), "butler");
    std::vector<std::string> task_rows{R"({"__rowid":1,"id":"t1"})"};
    Must(admin.RestorePage(Background(), "butler", "", tasks, task_rows), "butler rows");
    Must(admin.RestoreCommit(Background(), "butler", "", {tasks}, {}), "butler commit");
    const backup::TableSchema messages{"messages", bench::kLargeTable, false};
    Must(admin.RestoreBegin(Background(), "task", "t1", {messages}, indexes), "task");
    std::vector<std::string> batch;
    size_t batch_bytes = 0;
    for (int i = 0; i < rows; ++i) {
      batch.push_back(bench::LargeTableRow(i));
      batch_bytes += batch.back().size();
      if (batch_bytes >= (1 << 20) || i + 1 == rows) {
        Must(admin.RestorePage(Background(), "task", "t1", messages, batch), "task rows");
        batch.clear();
        batch_bytes = 0;
      }
    }
    Must(admin.RestoreCommit(Background(), "task", "t1", {messages}, indexes), "task commit");
    for (const char* kind : {"butler", "task"}) {
      Must(admin.RestoreReset(Background(), kind, std::string(kind) == "task" ? "t1" : ""), "reset");
    }
    for (int64_t at = 0, n = 0; at < total; at += kObjectSize, ++n) {
      int64_t size = std::min(kObjectSize, total - at);
      GenStream body(static_cast<uint64_t>(n) * 7919 + 1, size);
      Must(admin.PutObject(Background(), fmt::format("objects/{:06}", n), size, n % 2 ? "image/png" : "text/plain",
                           body),
           "seed object");
    }
    Must(admin.Release(Background()), "seed release");
  }

  // The large table's page requests, as the export sends them, for curl to replay: the bodies
  // with the cursors the bot answers.
  const std::string curl_op = "op-curl0000000000000000000000000000";
  auto curl_admin = backup::NewAdminClient(host->BaseURL(), token, curl_op, http.get());
  const std::string ca = WriteFile(dir / "ca.pem", host->CAPem());
  const std::string task_query = "?do=task&id=t1";
  backup::TableSchema messages;
  backup::DBSchema task_schema;
  std::vector<CurlRequest> page_requests;
  {
    Must(curl_admin.Acquire(Background(), "export"), "curl lease");
    task_schema = Must(curl_admin.Schema(Background(), "task", "t1"), "schema");
    messages = task_schema.tables.at(0);
    std::optional<std::string> cursor;
    fs::create_directories(dir / "pages");
    for (int n = 0;; ++n) {
      json::Writer w;
      w.BeginObject().Key("table");
      backup::WriteTableSchema(w, messages);
      w.Key("cursor");
      cursor ? w.String(*cursor) : w.Null();
      w.EndObject();
      page_requests.push_back({"POST", host->BaseURL() + "/admin/backup/page" + task_query,
                               WriteFile(dir / "pages" / fmt::format("{:06}", n), *w.Finish()), "", "application/json"});
      auto page = Must(curl_admin.Page(Background(), "task", "t1", messages, cursor), "page");
      if (!page.next || page.next->empty()) break;
      cursor = page.next;
    }
    Must(curl_admin.Release(Background()), "curl release");
  }
  auto curl = [&](const std::string& what, const std::vector<CurlRequest>& requests) -> double {
    Must(curl_admin.Acquire(Background(), "export"), "curl lease");
    double seconds = Must(RunCurl(dir, ca, token, curl_op, requests), what);
    Must(curl_admin.Release(Background()), "curl release");
    return seconds;
  };

  backup::Deps deps;
  deps.Token = tokens;
  deps.HTTP = http;
  deps.Locker = locker;
  deps.ReadyTimeout = std::chrono::seconds(30);
  std::mutex mu;
  Clock::time_point rows_start{};
  Clock::time_point objects_start{};
  // The processor time of the rows phase, the export's threads and the harness's apart; the
  // bot's is read from /proc, which takes a while, so only when the rows alone are measured, and
  // never inside the phase.
  double rows_cpu_start = 0, rows_cpu = 0, rows_harness_cpu_start = 0, rows_harness_cpu = 0;
  double rows_bot_cpu_start = 0, rows_bot_cpu = 0;
  bool in_rows = false;
  Clock::time_point finishing_at{};
  // The restore's phases as it reports them, each with when it began and the processor time then.
  std::vector<std::pair<std::string, Clock::time_point>> restore_phases;
  std::vector<CPUMark> restore_cpu;
  deps.Progress = [&](const backup::Progress& p) {
    std::lock_guard lock(mu);
    if (p.op == "restore" && (restore_phases.empty() || restore_phases.back().first != p.phase)) {
      restore_phases.emplace_back(p.phase, Clock::now());
      restore_cpu.push_back(CPUMark::Now());
    }
    if (p.op != "export") return;
    if (p.phase == "database" && p.tables == 0 && p.rows == 0) {
      if (rows_only) rows_bot_cpu_start = LiveChildrenCPUSeconds();
      rows_harness_cpu_start = testsupport::HarnessCPUSeconds();
      rows_cpu_start = CPUSeconds(RUSAGE_SELF);
      rows_start = Clock::now();
      in_rows = true;
    }
    // The first report of the object phase ends the rows (with no objects, a second follows the
    // listing).
    if (in_rows && p.phase == "objects") {
      objects_start = Clock::now();
      const double self = CPUSeconds(RUSAGE_SELF);
      rows_harness_cpu = testsupport::HarnessCPUSeconds() - rows_harness_cpu_start;
      rows_cpu = self - rows_cpu_start - rows_harness_cpu;
      if (rows_only) rows_bot_cpu = LiveChildrenCPUSeconds() - rows_bot_cpu_start;
      in_rows = false;
    }
    if (p.phase == "finishing") finishing_at = Clock::now();
  };

  std::vector<double> export_rows, curl_rows, export_objects, curl_objects;
  backup::Manifest manifest;
  int64_t object_bytes = 0, archive_bytes = 0, row_bytes = 0;
  std::vector<CurlRequest> object_requests;
  for (int round = 0; round < rounds; ++round) {
    ResetPeak();
    auto start = Clock::now();
    manifest = Must(backup::Export(Background(), kAccount, kWorker, dir / "backup.zip", deps), "export");
    auto end = Clock::now();
    const long export_peak = PeakKiB();
    object_bytes = manifest.r2.bytes;
    archive_bytes = static_cast<int64_t>(fs::file_size(dir / "backup.zip"));
    if (round == 0) {
      auto reader = Must(backup::OpenArchive(Background(), dir / "backup.zip"), "open");
      for (const auto& [name, entry] : reader->entries()) {
        if (name.starts_with("do/")) row_bytes += static_cast<int64_t>(entry.uncompressed_size);
      }
      for (const auto& item : manifest.r2.objects) {
        object_requests.push_back({"GET", host->BaseURL() + "/admin/r2/object?key=" + item.key, "", "", "",
                                   (dir / fmt::format("curl-object-{}", object_requests.size())).string()});
      }
    }
    Line("export", object_bytes, Seconds(start, end), export_peak);
    Line("export-rows", row_bytes, Seconds(rows_start, objects_start), export_peak);
    Line("export-objects", object_bytes, Seconds(objects_start, end), export_peak);
    Line("export-check", archive_bytes, Seconds(finishing_at, end), export_peak);
    export_rows.push_back(Seconds(rows_start, objects_start));
    export_objects.push_back(Seconds(objects_start, end));
    const double curl_cpu_start = CPUSeconds(RUSAGE_CHILDREN);
    const double bot_cpu_start = rows_only ? LiveChildrenCPUSeconds() : 0;
    curl_rows.push_back(curl("curl rows", page_requests));
    Line("curl-rows", row_bytes, curl_rows.back(), 0);
    const double curl_cpu = CPUSeconds(RUSAGE_CHILDREN) - curl_cpu_start;
    // Per row: microseconds of processor time for each row of the large table.
    const double per_row = 1e6 / rows;
    if (rows_only) {
      std::printf("%-16s export=%.2fs (%.2f us/row) harness=%.2fs bot=%.2fs curl=%.2fs (%.2f us/row) bot=%.2fs\n",
                  "rows-cpu", rows_cpu, rows_cpu * per_row, rows_harness_cpu, rows_bot_cpu, curl_cpu,
                  curl_cpu * per_row, LiveChildrenCPUSeconds() - bot_cpu_start);
    } else {
      std::printf("%-16s export=%.2fs (%.2f us/row) harness=%.2fs curl=%.2fs (%.2f us/row)\n", "rows-cpu", rows_cpu,
                  rows_cpu * per_row, rows_harness_cpu, curl_cpu, curl_cpu * per_row);
    }
    if (rows_only) continue;
    curl_objects.push_back(curl("curl objects", object_requests));
    Line("curl", object_bytes, curl_objects.back(), 0);
  }
  Ratio("export-rows", export_rows, "curl", curl_rows);
  auto finish = [&] {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  };
  if (rows_only) return finish();
  Ratio("export-objects", export_objects, "curl", curl_objects);

  // The preview's Inspect of the finished archive.
  {
    ResetPeak();
    auto start = Clock::now();
    Must(backup::Inspect(Background(), dir / "backup.zip"), "inspect");
    Line("inspect", archive_bytes, Seconds(start, Clock::now()), PeakKiB());
  }

  // Restore of that archive: the pre-restore snapshot (an export), then the data put back; the
  // floor is curl downloading what the snapshot downloads and uploading what the restore uploads.
  // The restore's room beside the archive: its snapshot, the copy curl uploads from and the one
  // curl downloads into, with a margin.
  const uint64_t restore_need = static_cast<uint64_t>(archive_bytes) + 2 * static_cast<uint64_t>(total) +
                                (uint64_t{1} << 30);
  const uint64_t restore_free = FreeTmpBytes();
  if (restore_free >= restore_need) {
    std::vector<CurlRequest> upload, upload_objects;
    double object_read = 0;  // reading the objects out of the archive (inflate and CRC-32), as the restore reads them
    {
      fs::create_directories(dir / "upload");
      auto reader = Must(backup::OpenArchive(Background(), dir / "backup.zip"), "open");
      json::Writer sw;
      sw.BeginObject().Key("schema");
      backup::WriteDBSchema(sw, task_schema);
      sw.EndObject();
      const std::string schema_body = WriteFile(dir / "upload" / "schema", *sw.Finish());
      const std::string base = host->BaseURL() + "/admin/restore/";
      upload.push_back({"POST", base + "reset" + task_query, "", "", ""});
      upload.push_back({"POST", base + "begin" + task_query, schema_body, "", "application/json"});
      int n = 0;
      Must(reader->Rows("task", "t1", messages.name, backup::kRowBatchBytes, [&](std::span<const std::string> batch) {
        json::Writer w;
        w.BeginObject().Key("table");
        backup::WriteTableSchema(w, messages);
        w.Key("rows").BeginArray();
        for (const std::string& row : batch) w.Raw(row);
        w.EndArray().EndObject();
        upload.push_back({"POST", base + "page" + task_query,
                          WriteFile(dir / "upload" / fmt::format("rows{:06}", n++), *w.Finish()), "", "application/json"});
        return Ok();
      }), "rows");
      upload.push_back({"POST", base + "commit" + task_query, schema_body, "", "application/json"});
      upload.push_back({"POST", base + "reset" + task_query, "", "", ""});
      for (const auto& item : manifest.r2.objects) {
        auto stream = Must(reader->Object(item.key, item.entry, item.size, item.contentType), "object");
        const fs::path file = dir / "upload" / item.entry.substr(3);
        std::ofstream out(file, std::ios::binary);
        std::vector<char> buf(1 << 20);
        for (;;) {
          const auto read_start = Clock::now();
          size_t got = Must(stream->Read(buf.data(), buf.size()), "read object");
          object_read += Seconds(read_start, Clock::now());
          if (got == 0) break;
          out.write(buf.data(), static_cast<std::streamsize>(got));
        }
        upload_objects.push_back({"PUT", host->BaseURL() + "/admin/r2/object?key=" + item.key, "", file.string(),
                                  item.contentType});
      }
    }
    Line("object-read", object_bytes, object_read, 0);
    std::vector<CurlRequest> download = object_requests;
    download.insert(download.end(), page_requests.begin(), page_requests.end());
    // Ours and curl's take turns, ours first in even rounds and curl's first in odd ones, so that a
    // load that comes and goes weighs on both sides alike; each part is compared on its own.
    std::vector<double> ours, floor, snapshot, ours_rows, ours_objects, down, up_rows, up_objects;
    auto run_ours = [&] {
      ResetPeak();
      {
        std::lock_guard lock(mu);
        restore_phases.clear();
        restore_cpu.clear();
      }
      const CPUMark cpu_start = CPUMark::Now();
      auto start = Clock::now();
      Must(backup::Restore(Background(), journal, kAccount, kWorker, dir / "backup.zip", dir / "snapshots", deps),
           "restore");
      auto end = Clock::now();
      const CPUMark cpu_end = CPUMark::Now();
      ours.push_back(Seconds(start, end));
      Line("restore", object_bytes * 2, ours.back(), PeakKiB());
      std::lock_guard lock(mu);
      std::string phases;
      // The snapshot runs up to the first "clearing", the rows up to the last, and the object
      // uploads are the last "objects" phase.
      Clock::time_point first_clearing = end, last_clearing = end, objects_from = end, objects_to = end;
      CPUMark cpu_first_clearing = cpu_end, cpu_objects_from = cpu_end, cpu_objects_to = cpu_end;
      for (size_t i = 0; i < restore_phases.size(); ++i) {
        const auto& [phase, at] = restore_phases[i];
        const bool last = i + 1 == restore_phases.size();
        const Clock::time_point until = last ? end : restore_phases[i + 1].second;
        phases += fmt::format(" {}={:.2f}s", phase, Seconds(at, until));
        if (phase == "clearing") {
          if (first_clearing == end) first_clearing = at, cpu_first_clearing = restore_cpu[i];
          last_clearing = at;
        }
        if (phase == "objects") {
          objects_from = at, objects_to = until;
          cpu_objects_from = restore_cpu[i], cpu_objects_to = last ? cpu_end : restore_cpu[i + 1];
        }
      }
      std::printf("%-16s%s\n", "restore-phases", phases.c_str());
      // Where the processor time of the snapshot part and of the object uploads went.
      std::printf("%-16s snapshot: %s; objects: %s\n", "restore-cpu", CPUText(cpu_start, cpu_first_clearing).c_str(),
                  CPUText(cpu_objects_from, cpu_objects_to).c_str());
      snapshot.push_back(Seconds(start, first_clearing));
      ours_rows.push_back(Seconds(first_clearing, last_clearing));
      ours_objects.push_back(Seconds(objects_from, objects_to));
      std::error_code ec;
      fs::remove_all(dir / "snapshots", ec);
    };
    auto run_floor = [&] {
      const CPUMark cpu_start = CPUMark::Now();
      down.push_back(curl("curl download", download));
      const CPUMark cpu_down = CPUMark::Now();
      up_rows.push_back(curl("curl upload", upload));
      const CPUMark cpu_rows = CPUMark::Now();
      up_objects.push_back(curl("curl upload objects", upload_objects));
      std::printf("%-16s download: %s; objects: %s\n", "floor-cpu", CPUText(cpu_start, cpu_down).c_str(),
                  CPUText(cpu_rows, CPUMark::Now()).c_str());
      floor.push_back(down.back() + up_rows.back() + up_objects.back());
      std::printf("%-16s download=%.2fs upload=%.2fs (rows %.2fs, objects %.2fs) load=%.2f\n", "floor-parts",
                  down.back(), up_rows.back() + up_objects.back(), up_rows.back(), up_objects.back(), Load());
      Line("floor", object_bytes * 2, floor.back(), 0);
    };
    const int restore_rounds = [&] {
      const char* v = std::getenv("BENCH_RESTORE_ROUNDS");
      return v ? std::max(1, std::atoi(v)) : rounds;
    }();
    for (int round = 0; round < restore_rounds; ++round) {
      if (round % 2 == 0) {
        run_ours();
        run_floor();
      } else {
        run_floor();
        run_ours();
      }
    }
    Ratio("restore-snapshot", snapshot, "curl-download", down);
    Ratio("restore-rows", ours_rows, "curl-upload", up_rows);
    Ratio("restore-objects", ours_objects, "curl-upload", up_objects);
    Ratio("restore", ours, "floor", floor);
  } else {
    std::printf("restore skipped: it needs about %llu MiB free under /tmp, %llu MiB are\n",
                static_cast<unsigned long long>(restore_need >> 20),
                static_cast<unsigned long long>(restore_free >> 20));
  }
  std::printf("objects=%zu rows=%d archive_bytes=%lld\n", manifest.r2.objects.size(), rows,
              static_cast<long long>(archive_bytes));
  return finish();
}
