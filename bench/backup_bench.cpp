// The backup archive at full size, one phase per process so that each reports its own peak RSS:
//   bench_backup gen DIR      generated objects (DIR/objects/NNNNNN) and rows (DIR/rows.jsonl)
//   bench_backup write DIR    the archive DIR/backup.zip from those files, as an export writes it
//   bench_backup read DIR     Open (every check, the dry run, every object's CRC), then every row
//                             batch and every object stream, as a restore reads them
// Each phase prints one line: phase, bytes, seconds, MB/s, peak RSS. bench/backup_vs_zip.sh runs
// all three and zip -1 over the same files.
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/lines.h"
#include "backup/names.h"

namespace {

using namespace plumtide;
namespace fs = std::filesystem;

// Together with kObjectSize this makes 21 objects: twenty of 100 MiB and a last one of 48 MiB,
// since 2048 MiB is not a multiple of 100.
constexpr int64_t kObjectBytes = int64_t{2} << 30;
constexpr int64_t kObjectSize = 100 << 20;  // the largest object an export archives
constexpr int kRows = 1000000;

// A xorshift generator with a fixed seed, so each gen run fills the objects with the same bytes.
// The state must never be zero: shifts and xors of zero give zero again, and the output would stay
// there.
struct XorShift {
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Half incompressible blocks (like images), half text-like ones.
void FillObject(XorShift& rng, std::string& buf) {
  static const char* kWords[] = {"message ", "reply ", "user ", "channel ", "task ", "ok ", "2026-12-16 ", "\n"};
  // Blocks are 4 KiB, even ones random and odd ones words. Both branches clamp their last copy to
  // `end`, so a buffer of any length is filled exactly and a word may be cut at a block's edge.
  for (size_t at = 0; at < buf.size(); at += 4096) {
    size_t end = std::min(buf.size(), at + 4096);
    if ((at / 4096) % 2 == 0) {
      for (size_t i = at; i < end; i += 8) {
        uint64_t r = rng.Next();
        std::memcpy(&buf[i], &r, std::min<size_t>(8, end - i));
      }
    } else {
      size_t i = at;
      while (i < end) {
        const char* w = kWords[rng.Next() % 8];
        size_t n = std::min(std::strlen(w), end - i);
        std::memcpy(&buf[i], w, n);
        i += n;
      }
    }
  }
}

// `i` counts from 0 but `__rowid` from 1, so row 0 has rowid 1. Every third row, starting with row
// 0, gets the role "assistant".
std::string Row(XorShift& rng, int i) {
  return fmt::format(R"({{"__rowid":{},"chat":{{"$int":"{}"}},"role":"{}","text":"message {} of the conversation, {} words long","at":{}}})",
                     i + 1, rng.Next() % 1000000007, i % 3 ? "user" : "assistant", i, rng.Next() % 500,
                     1760000000000 + i);
}

// Describes the same three tables that Write opens: `state` and `__kv` with zero rows, and
// `messages` with the count passed in. A table changed here must be changed in Write as well.
backup::Manifest BaseManifest(int64_t rows, const std::vector<backup::R2Item>& objects) {
  backup::Manifest m;
  m.exportedAt = "2026-12-16T05:00:00Z";
  m.release = "1.0.0";
  m.versionId = "v";
  m.workerName = "bench";
  backup::DOManifest butler{"butler", "", {{{"state", "CREATE TABLE state (k TEXT PRIMARY KEY, v TEXT)", false}}, {}}, {{"state", 0}}};
  backup::DOManifest channel{"channel", "", {{{"__kv", "", false}}, {}}, {{"__kv", 0}}};
  backup::DOManifest task{"task", "t1",
                          {{{"messages", "CREATE TABLE messages (chat INTEGER NOT NULL, role TEXT, text TEXT, at INTEGER)", false}},
                           {"CREATE INDEX messages_chat ON messages(chat, at)"}},
                          {{"messages", rows}}};
  m.durableObjects = {butler, channel, task};
  m.r2.objects = objects;
  for (const auto& o : objects) m.r2.bytes += o.size;
  return m;
}

double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, hence the single division. It is the highest value since the
  // process began and never falls, so the "read" line also covers whatever Open used.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void Report(const char* phase, int64_t bytes, std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-6s bytes=%lld seconds=%.2f MB/s=%.1f peak_rss_MiB=%.1f\n", phase, static_cast<long long>(bytes), s,
              static_cast<double>(bytes) / 1e6 / s, PeakRSSMiB());
}

class FileStream final : public backup::ByteStream {
 public:
  explicit FileStream(const fs::path& p) : f_(std::fopen(p.c_str(), "rb")) {}
  ~FileStream() override { (void)Close(); }
  Expected<size_t> Read(char* b, size_t n) override { return std::fread(b, 1, n, f_); }
  Status Close() override {
    if (f_) std::fclose(f_);
    // Clearing the pointer makes a second Close harmless, which matters because the destructor
    // calls Close again.
    f_ = nullptr;
    return Ok();
  }

 private:
  FILE* f_;
};

std::vector<backup::R2Item> Objects(const fs::path& dir) {
  std::vector<backup::R2Item> items;
  // Numbering starts at 1 and the scan stops at the first missing number, so a gap in DIR/objects
  // hides all the files after it.
  for (int i = 1; fs::exists(dir / "objects" / fmt::format("{:06d}", i)); ++i) {
    int64_t size = static_cast<int64_t>(fs::file_size(dir / "objects" / fmt::format("{:06d}", i)));
    items.push_back({fmt::format("files/{}.bin", i), backup::ObjectEntry(i), size, "application/octet-stream"});
  }
  return items;
}

int Gen(const fs::path& dir) {
  fs::create_directories(dir / "objects");
  XorShift rng;
  std::string buf(kObjectSize, '\0');
  for (int64_t done = 0, i = 1; done < kObjectBytes; ++i) {
    // One buffer serves all objects. It shrinks only for the last, so the size written always adds
    // up to exactly kObjectBytes.
    buf.resize(static_cast<size_t>(std::min(kObjectSize, kObjectBytes - done)));
    FillObject(rng, buf);
    std::ofstream(dir / "objects" / fmt::format("{:06d}", i), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    done += static_cast<int64_t>(buf.size());
  }
  std::ofstream rows(dir / "rows.jsonl", std::ios::binary);
  for (int i = 0; i < kRows; ++i) rows << Row(rng, i) << '\n';
  return 0;
}

int Write(const fs::path& dir) {
  auto start = std::chrono::steady_clock::now();
  auto items = Objects(dir);
  auto w = backup::NewWriter(dir / "backup.zip");
  // The comma operator prints the message, then makes 1 the return value; the other error exits in
  // Write and Read do the same.
  if (!w) return std::fprintf(stderr, "%s\n", w.error().Text().c_str()), 1;
  (void)(*w)->Table("butler", "", "state");
  (void)(*w)->Table("channel", "", "__kv");
  auto t = (*w)->Table("task", "t1", "messages");
  FileStream rows_in(dir / "rows.jsonl");
  backup::LineReader lines(rows_in);
  std::vector<std::string> page;
  int64_t bytes = 0;
  for (;;) {
    auto line = lines.Next();
    // Two levels to test: `line` is false on an error, `*line` is false at the end of the input.
    // Only when both hold is there a row to copy into the page.
    if (line && *line) {
      page.emplace_back(**line);
      // The added 1 is the newline, so the total matches the size of rows.jsonl. Read counts its
      // rows the same way, which keeps the two phases comparable.
      bytes += static_cast<int64_t>((*line)->size()) + 1;
    }
    // The end of the input also flushes, so a short last page isn't lost. With 1,000,000 rows the
    // pages come out even, and that final Append gets an empty page.
    if (page.size() == 1000 || (line && !*line)) {  // a page as the bot answers it
      if (Status s = (*t)->Append(page); !s) return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
      page.clear();
    }
    if (!line || !*line) break;
  }
  for (const auto& o : items) {
    // Dropping the entry's first three characters must leave the six-digit file name whose size
    // Objects measured.
    FileStream in(dir / "objects" / o.entry.substr(3));
    if (Status s = (*w)->Object(o.key, o.entry, o.size, o.contentType, in); !s) {
      return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
    }
    bytes += o.size;
  }
  // The row count comes from the table writer rather than kRows, so the manifest states what was
  // appended even if rows.jsonl has another length.
  if (Status s = (*w)->Finish(BaseManifest((*t)->Rows(), items)); !s) {
    return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
  }
  Report("write", bytes, start);
  return 0;
}

int Read(const fs::path& dir) {
  auto start = std::chrono::steady_clock::now();
  auto r = backup::OpenArchive(Context(), dir / "backup.zip");
  if (!r) return std::fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
  // The bytes here are the archive's compressed size, unlike the "read" line, which counts row and
  // object bytes after decompression.
  Report("open", static_cast<int64_t>(fs::file_size(dir / "backup.zip")), start);
  int64_t bytes = 0;
  Status s = (*r)->Rows("task", "t1", "messages", 0, [&](std::span<const std::string> batch) {
    for (const auto& row : batch) bytes += static_cast<int64_t>(row.size()) + 1;
    return Ok();
  });
  if (!s) return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
  std::vector<char> buf(64 << 10);
  for (const auto& o : (*r)->manifest().r2.objects) {
    auto in = (*r)->Object(o.key, o.entry, o.size, o.contentType);
    if (!in) return std::fprintf(stderr, "%s\n", in.error().Text().c_str()), 1;
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return std::fprintf(stderr, "%s\n", n.error().Text().c_str()), 1;
      // A read of zero bytes marks the end of the object; shorter reads than the buffer are simply
      // added up.
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
  }
  // `start` was taken before OpenArchive, so these seconds include the time already reported as
  // "open".
  Report("read", bytes, start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_backup gen|write|read DIR\n");
    return 2;
  }
  std::string mode = argv[1];
  fs::path dir = argv[2];
  // Run gen first, then write, then read: each phase takes its input from files the one before
  // left in DIR. Failures inside write and read exit with 1, wrong usage with 2.
  if (mode == "gen") return Gen(dir);
  if (mode == "write") return Write(dir);
  if (mode == "read") return Read(dir);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
