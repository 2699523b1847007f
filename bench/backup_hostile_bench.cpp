// What hostile input costs the backup, one case per process so that each reports its own peak:
//   bench_backup_hostile page        one page answer of 10,000,000 empty rows (28 MiB) decoded
//   bench_backup_hostile keys DIR    Open of an archive whose key-value entry holds 4,000,000 keys
//   bench_backup_hostile room DIR    Open of an archive whose few bytes of rows, through a stored
//                                    generated column, would make gigabytes of database, behind
//                                    an ordinary table of rows Deflate shrinks a thousandfold
// Each prints one line: the case, the input's size, the outcome, seconds, peak RSS, and for the
// archives the largest the dry run's database file grew (sampled every millisecond).
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/names.h"

namespace {

using namespace plumtide;
namespace fs = std::filesystem;

long PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string Outcome(const Status& s) { return s ? "accepted" : "refused: " + s.error().Text(); }

backup::Manifest Base() {
  backup::Manifest m;
  m.exportedAt = "2026-12-17T05:00:00Z";
  m.release = "1.0.0";
  m.versionId = "v";
  m.workerName = "bench";
  m.durableObjects.push_back({"butler", "", {{{"state", "CREATE TABLE state (k TEXT PRIMARY KEY, v TEXT)", false}}, {}},
                              {{"state", 0}}});
  m.durableObjects.push_back({"channel", "", {{{"__kv", "", false}}, {}}, {{"__kv", 0}}});
  return m;
}

// Writes the tables of the last object (rows by table, produced by `rows(table, emit)`).
template <class Rows>
Status WriteArchive(const fs::path& path, backup::Manifest m, Rows rows) {
  auto writer = backup::NewWriter(path);
  if (!writer) return Fail(writer.error());
  for (backup::DOManifest& d : m.durableObjects) {
    for (const backup::TableSchema& t : d.schema.tables) {
      auto table = (*writer)->Table(d.kind, d.id, t.name);
      if (!table) return Fail(table.error());
      std::vector<std::string> batch;
      int64_t count = 0;
      Status written = Ok();
      rows(d, t.name, [&](std::string row) {
        batch.push_back(std::move(row));
        ++count;
        if (batch.size() == 4096) {
          if (written) written = (*table)->Append(batch);
          batch.clear();
        }
      });
      if (written && !batch.empty()) written = (*table)->Append(batch);
      if (!written) return written;
      d.rows[t.name] = count;
    }
  }
  return (*writer)->Finish(m);
}

// Opens the archive with the dry run's files in DIR/dry-run, sampling their largest size.
void OpenAndReport(const std::string& name, const fs::path& dir, const fs::path& archive) {
  const fs::path folder = dir / "dry-run";
  if (Status s = backup::UseDryRunFolder(folder); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> largest{0};
  std::thread sampler([&] {
    while (!done.load()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const uint64_t size = e.file_size(ec);
        if (!ec && size > largest.load()) largest.store(size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto reader = backup::OpenArchive(Context(), archive);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  sampler.join();
  std::printf("%-5s archive %8.2f MB  %s  %.2f s  peak RSS %ld MiB  dry-run file %.1f MiB\n", name.c_str(),
              static_cast<double>(fs::file_size(archive)) / 1e6,
              Outcome(reader ? Ok() : Fail(reader.error())).c_str(), seconds, PeakRSSMiB(),
              static_cast<double>(largest.load()) / (1 << 20));
}

int Page() {
  std::string text = R"({"rows":[)";
  for (int i = 0; i < 10000000; ++i) text += i ? ",{}" : "{}";
  text += R"(],"next":"1"})";
  const long before = PeakRSSMiB();
  const auto start = std::chrono::steady_clock::now();
  auto page = backup::AdminClient::DecodePage(text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("page  answer %8.2f MB  %s  %.2f s  peak RSS %ld MiB (%ld MiB before decoding)\n",
              static_cast<double>(text.size()) / 1e6,
              page ? fmt::format("{} rows", page->rows.size()).c_str() : Outcome(Fail(page.error())).c_str(), seconds,
              PeakRSSMiB(), before);
  return 0;
}

int Keys(const fs::path& dir) {
  const fs::path archive = dir / "keys.zip";
  backup::Manifest m = Base();
  Status s = WriteArchive(archive, m, [](const backup::DOManifest& d, const std::string& table, auto emit) {
    if (d.kind != "channel" || table != "__kv") return;
    for (int i = 0; i < 4000000; ++i) emit(fmt::format(R"({{"key":"key-{:010d}","value":"0"}})", i));
  });
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  OpenAndReport("keys", dir, archive);
  return 0;
}

int Room(const fs::path& dir) {
  const fs::path archive = dir / "room.zip";
  backup::Manifest m = Base();
  m.durableObjects.push_back(
      {"task",
       "t1",
       {{{"z", "CREATE TABLE z (k INTEGER, b BLOB GENERATED ALWAYS AS (zeroblob(16777216)) STORED)", false},
         {"pad", "CREATE TABLE pad (t TEXT)", false}},
        {}},
       {}});
  const std::string pad = R"({"t":")" + std::string(1 << 20, 'x') + R"("})";
  Status s = WriteArchive(archive, m, [&](const backup::DOManifest& d, const std::string& table, auto emit) {
    if (d.kind != "task") return;
    if (table == "z") {
      for (int i = 0; i < 64; ++i) emit(fmt::format(R"({{"k":{}}})", i));
    } else {
      for (int i = 0; i < 256; ++i) emit(pad);
    }
  });
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  OpenAndReport("room", dir, archive);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "page") return Page();
  if (argc > 2 && what == "keys") return Keys(argv[2]);
  if (argc > 2 && what == "room") return Room(argv[2]);
  std::fprintf(stderr, "usage: %s page | keys DIR | room DIR\n", argv[0]);
  return 2;
}
