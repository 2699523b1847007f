// The dry run's scratch space and its bound (dryrun_space.h).
#include "backup/dryrun_space.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backup/dryrun.h"
#include "backup/errors.h"
#include "backup/lines.h"
#include "base/encoding.h"
#include "base/files.h"

namespace plumtide::backup {

namespace fs = std::filesystem;

namespace dryrun {

namespace {

constexpr std::string_view kScratchPrefix = "dry-run-";

// Where the dry run of an archive with large tables keeps its database.
struct ScratchFolder {
  std::mutex mu;
  fs::path path;  // empty: not chosen yet
  DryRunFreeSpace free_space;  // none: statvfs
};
ScratchFolder& Scratch() {
  static ScratchFolder* folder = new ScratchFolder();  // lives until the process ends
  return *folder;
}

}  // namespace

Expected<int64_t> FreeSpace(const fs::path& folder) {
  DryRunFreeSpace reading;
  {
    ScratchFolder& s = Scratch();
    std::lock_guard lock(s.mu);
    reading = s.free_space;
  }
  if (reading) return reading(folder);
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return Fail(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                                                 std::numeric_limits<int64_t>::max() / 2));
}

namespace {

// A folder of our own: made with mode 0700 (an existing one is made so), not a link, owned by
// this user.
Status OwnFolder(const fs::path& folder) {
  if (Status s = files::MakeDirs(folder); !s) return s;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(fmt::format("{} is not a folder of this user", folder.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return Fail(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  }
  return Ok();
}

// The folder, made again should it have gone since.
Expected<fs::path> ScratchFolderPath() {
  ScratchFolder& s = Scratch();
  std::lock_guard lock(s.mu);
  if (s.path.empty()) {
    // No folder was chosen at start (tests, tools): one of this user's under the system's.
    s.path = fs::temp_directory_path() / fmt::format("plumtide-dry-run-{}", ::geteuid());
  }
  if (Status st = OwnFolder(s.path); !st) return Fail(st.error());
  return s.path;
}

}  // namespace

Expected<std::unique_ptr<ScratchFile>> ScratchFile::New() {
  auto folder = ScratchFolderPath();
  if (!folder) return Fail(Wrap("dry run folder", folder.error()));
  fs::path path = *folder / fmt::format("{}{}.sqlite", kScratchPrefix, encoding::RandomHex(8));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    Error e = NewError(fmt::format("dry run database {}: {}", path.string(), std::strerror(err)));
    return Fail(err == ENOSPC || err == EDQUOT ? Marked(kErrArchiveNoSpace, std::move(e)) : std::move(e));
  }
  ::close(fd);
  return std::unique_ptr<ScratchFile>(new ScratchFile(std::move(path)));
}

ScratchFile::~ScratchFile() { ::unlink(path_.c_str()); }

namespace {

// What SQLite holds, counted by an allocator of our own that SQLite uses for everything it
// allocates in this process: malloc's blocks, each counted at its usable size (what SQLite's own
// statistics count), and refused where they would take the count past kDryRunMemory. SQLite's
// statistics stay off: they take a lock at every allocation, and the count here is the bound.
// It is set when the program loads, before anything can start SQLite; should SQLite have started
// without it all the same, its own hard heap limit holds the same bound (LimitMemory).
std::atomic<int64_t> held_bytes{0};

// Counts a block of `bytes` more; false (the count unchanged) past the bound.
bool Take(int64_t bytes) {
  if (held_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kDryRunMemory) return true;
  held_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}
int64_t Usable(void* p) { return static_cast<int64_t>(::malloc_usable_size(p)); }

void* BoundMalloc(int n) {
  if (held_bytes.load(std::memory_order_relaxed) + n > kDryRunMemory) return nullptr;  // not even made
  void* p = std::malloc(static_cast<size_t>(n));
  if (p && !Take(Usable(p))) {
    std::free(p);
    return nullptr;
  }
  return p;
}
void BoundFree(void* p) {
  held_bytes.fetch_sub(Usable(p), std::memory_order_relaxed);
  std::free(p);
}
// A block grows into a new one, which is counted before it is made; SQLite keeps the old block
// where this fails.
void* BoundRealloc(void* p, int n) {
  const int64_t before = Usable(p);
  if (n > before) {
    void* q = BoundMalloc(n);
    if (q) {
      std::memcpy(q, p, static_cast<size_t>(before));
      BoundFree(p);
    }
    return q;
  }
  void* q = std::realloc(p, static_cast<size_t>(n));  // no larger than it was
  if (q) held_bytes.fetch_add(Usable(q) - before, std::memory_order_relaxed);
  return q;
}
int BoundSize(void* p) { return static_cast<int>(Usable(p)); }
int BoundRoundup(int n) { return (n + 7) & ~7; }
int BoundInit(void*) { return SQLITE_OK; }
void BoundShutdown(void*) {}

const bool bound_allocator = [] {
  static const sqlite3_mem_methods methods{BoundMalloc, BoundFree,   BoundRealloc, BoundSize,
                                           BoundRoundup, BoundInit, BoundShutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
         sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

// The bound, once: held by the allocator above, else by SQLite's hard heap limit, which is
// process-wide too.
void LimitMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!bound_allocator) sqlite3_hard_heap_limit64(kDryRunMemory);
  });
}

}  // namespace

std::string MemoryRefusal() {
  return fmt::format("the dry run needs more memory than the {} bytes that dry runs may hold at once",
                     kDryRunMemory);
}

Expected<DryRunDB> OpenDatabase(const StopFlag& stop, Guard& guard, int64_t declared, bool in_file) {
  LimitMemory();
  DryRunDB out;
  if (declared > kInMemoryBytes || in_file) {
    auto file = ScratchFile::New();
    if (!file) return Fail(file.error());
    out.file = std::move(*file);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(out.file ? out.file->path().c_str() : ":memory:", &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  out.db.reset(raw);
  if (rc != SQLITE_OK) return Fail(raw ? sqlite3_errmsg(raw) : "cannot open the dry run database");
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxLineBytes));
  sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxLineBytes));
  sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, kMaxColumns);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxColumns + 1);
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(raw, SQLITE_LIMIT_TRIGGER_DEPTH, 0);
  sqlite3_progress_handler(raw, kProgressSteps, Progress, const_cast<StopFlag*>(&stop));
  // A file database keeps only its page cache in memory, and nothing of it needs to survive: nor
  // does what it frees need overwriting (SQLite may be built to zero every freed byte, which costs
  // each page split a page of zeros). Temporary storage (an index build's sorter, transient
  // tables) stays in memory, where the heap limit holds it: in files of its own it would lie
  // outside both the room and the folder.
  if (Status s = ExecOwn(raw, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                                          "PRAGMA secure_delete=OFF; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8192",
                                          kPageSize));
      !s) {
    return Fail(s.error());
  }
  // The database may grow to a small multiple of the rows loaded.
  const std::optional<fs::path> folder =
      out.file ? std::optional<fs::path>(out.file->path().parent_path()) : std::nullopt;
  if (Status s = out.room->Start(raw, folder); !s) return Fail(s.error());
  guard.room = out.room.get();
  sqlite3_set_authorizer(raw, Authorize, &guard);
  return out;
}

}  // namespace dryrun

using dryrun::kScratchPrefix;
using dryrun::OwnFolder;
using dryrun::Scratch;
using dryrun::ScratchFolder;

void UseDryRunFreeSpace(DryRunFreeSpace reading) {
  ScratchFolder& s = Scratch();
  std::lock_guard lock(s.mu);
  s.free_space = std::move(reading);
}

Status UseDryRunFolder(const fs::path& folder) {
  if (Status s = OwnFolder(folder); !s) return Fail(Wrap("backup: dry run folder", s.error()));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(kScratchPrefix)) fs::remove(entry.path(), ec);
  }
  ScratchFolder& s = Scratch();
  std::lock_guard lock(s.mu);
  s.path = folder;
  return Ok();
}

}  // namespace plumtide::backup
