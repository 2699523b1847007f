// The dry run's scratch space and its bound: the database each object's dry run loads into (in
// memory, or for large tables a private file of the dry run folder), the room it may take on disk
// (Room), and the memory every dry run of the process shares (kDryRunMemory, held by the
// allocator SQLite uses in this process, which counts what it holds). A database and its Room
// belong to one dry run and its thread; the folder's settings are guarded and may be read from
// any thread.
#pragma once

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "backup/dryrun_guard.h"
#include "base/error.h"

namespace plumtide::backup::dryrun {

inline constexpr int64_t kPageSize = 4096;

// The free space of the dry run folder's filesystem (statvfs), unless a test chose a reading.
Expected<int64_t> FreeSpace(const std::filesystem::path& folder);

// The room an object's database may take, one bound for every dry run (Open's and the export's
// of the rows it writes): a fixed multiple of the row bytes loaded so far plus a constant, which
// the archive's author cannot raise through a compression ratio or a declared size, and for a
// database file never more than its folder's free space at the start less a margin. Genuine rows
// take one to four times their text; a stored generated column can make a few bytes of rows
// take gigabytes, and is refused past the bound. The limit is raised in steps of the rows' bytes,
// so that the verdict depends on the rows alone, never on how their bytes arrived.
//
// The bound is on the database that loading the rows first and making the indexes after them
// gives (Open's way). A dry run that makes the indexes beside the rows (Loosen) lets them take
// room past it, up to as much again, until the database passes half the bound: then they go
// (`crowded`), and from there the pages in use, without those the indexes left free, are held to
// the bound after each row and each index (Check).
class Room {
 public:
  static constexpr int64_t kPerRowByte = 4;
  static constexpr int64_t kBase = 16 << 20;  // for an empty database's needs, and small rows
  static constexpr int64_t kStep = 1 << 20;   // of row bytes between raises of the limit
  static constexpr int64_t kFreeMargin = int64_t{256} << 20;

  ~Room() {
    sqlite3_finalize(page_count_);
    sqlite3_finalize(freelist_count_);
  }

  // folder: where the database file is, none for a database in memory.
  Status Start(sqlite3* db, const std::optional<std::filesystem::path>& folder) {
    db_ = db;
    if (folder) {
      auto free_bytes = FreeSpace(*folder);
      if (!free_bytes) return Fail(free_bytes.error());
      free_bytes_ = *free_bytes;
      free_cap_ = std::max<int64_t>(*free_bytes - kFreeMargin, 0);
      folder_ = folder->string();
    }
    return raise();
  }

  // A row of `bytes` (its line end counted) is about to load.
  Status Loaded(size_t bytes) {
    loaded_ += static_cast<int64_t>(bytes);
    if (loaded_ <= granted_ || !db_) return Ok();
    if (settle) {
      if (Status s = settle(); !s) return s;
    }
    return raise();
  }
  // Called before the limit is raised, where rows handed over may wait to be inserted (CountRow):
  // they go in first, under the limit they came under. Its failure is Loaded's.
  std::function<Status()> settle;

  // Indexes are being made beside the rows: they may take room past the bound until `crowded`
  // gives them up (it calls Tighten).
  std::function<void()> crowded;
  Status Loosen() {
    loose_ = true;
    exact_ = true;
    return apply();
  }
  Status Tighten() {
    loose_ = false;
    return apply();
  }

  // After a row or an index, for a dry run that made indexes beside the rows; a no-op otherwise,
  // where SQLite's page limit is the bound itself.
  Status Check() {
    if (!exact_) return Ok();
    const int64_t pages = Pages(page_count_, "PRAGMA page_count");
    most_pages_ = pages;  // until a change of the limit, or `crowded`, makes it unknown again
    if (loose_ && pages * kPageSize > RowsLimit() / 2 && crowded) crowded();
    if (loose_) return Ok();
    const int64_t limit = std::min(RowsLimit(), free_cap_);
    if (pages * kPageSize <= limit) return Ok();
    if ((pages - Pages(freelist_count_, "PRAGMA freelist_count")) * kPageSize > limit) return Fail(Refusal());
    return Ok();
  }

  // After a row whose insert put records of at most `record_bytes` each into at most `btrees`
  // b-trees (negative: not known): what Check gives. SQLite is asked for its page count only once
  // the most pages these inserts can have added since the last count may pass what Check holds
  // the database to (a statement that gives the count is compiled again at each run, which costs
  // more than the row). Per b-tree an insert adds at most the record's overflow pages and, at
  // each level of the tree, two pages for a split and one for a new root, in a tree no deeper
  // than the base-2 logarithm of its pages plus one; the count below allows more of each.
  Status CheckRow(int64_t record_bytes, int64_t btrees) {
    if (!exact_ || CountRow(record_bytes, btrees)) return Ok();
    return Check();
  }
  // CheckRow's count alone, for a row that may not be in the database yet: true where the most
  // pages it can add leave the database within what Check holds it to, so that Check would pass
  // and give nothing up, whenever the row goes in before the database is looked at again; false
  // (nothing counted) where Check is to be run, after the row, and where there is no Check (the
  // page limit is the bound).
  bool CountRow(int64_t record_bytes, int64_t btrees) {
    if (!exact_ || record_bytes < 0 || btrees < 0 || most_pages_ < 0 || record_bytes > kMaxRecordBytes ||
        btrees > kMaxBtrees) {
      return false;
    }
    const int64_t levels = std::bit_width(static_cast<uint64_t>(most_pages_)) + 2;
    const int64_t added = btrees * (record_bytes / (kPageSize - 4) + 2 + 4 * levels);
    const int64_t allowed = loose_ ? RowsLimit() / 2 : std::min(RowsLimit(), free_cap_);
    if ((most_pages_ + added) * kPageSize > allowed) return false;
    most_pages_ += added;
    return true;
  }

  // Whether the count goes on: no change of the limit made it unknown since it was taken.
  bool Counting() const { return most_pages_ >= 0; }

  // Why the database could not grow (SQLite says "database or disk is full"): the archive's
  // tables past the bound, or the machine's disk (DiskFull from then on) where the folder's free
  // space held the database or is now less than the margin, as when the disk filled while the
  // dry run ran.
  std::string Refusal() {
    if (free_cap_ < RowsLimit()) {
      disk_full_ = true;
      return fmt::format("the dry run needs more room than the {} bytes free in {} (less {} kept free)",
                         free_bytes_, folder_, kFreeMargin);
    }
    if (!folder_.empty()) {
      if (auto now_free = FreeSpace(folder_); now_free && *now_free < kFreeMargin) {
        disk_full_ = true;
        return fmt::format("the dry run ran out of room: {} bytes are left free in {}", *now_free, folder_);
      }
    }
    return fmt::format("the archive's tables take more room than their rows explain: more than {} bytes of "
                       "database for {} bytes of rows",
                       RowsLimit(), loaded_);
  }
  // Whether a refusal so far was for the machine's disk rather than the archive.
  bool DiskFull() const { return disk_full_; }

 private:
  int64_t RowsLimit() const { return kPerRowByte * granted_ + kBase; }
  Status raise() {
    granted_ = (loaded_ + kStep - 1) / kStep * kStep;
    return apply();
  }
  // SQLite's page limit: the bound, or twice it while indexes made beside the rows may take room
  // past it. SQLite keeps it at least the pages the database has.
  Status apply() {
    most_pages_ = -1;
    const int64_t bytes = std::min(loose_ ? 2 * RowsLimit() : RowsLimit(), free_cap_);
    char* err = nullptr;
    const std::string sql = fmt::format("PRAGMA max_page_count={}", std::max<int64_t>(bytes / kPageSize, 1));
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) return Fail(msg);
    return Ok();
  }
  int64_t Pages(sqlite3_stmt*& stmt, const char* pragma) {
    if (!stmt && sqlite3_prepare_v2(db_, pragma, -1, &stmt, nullptr) != SQLITE_OK) return 0;
    int64_t pages = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW) pages = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return pages;
  }

  sqlite3* db_ = nullptr;
  int64_t loaded_ = 0;   // row bytes handed to the database
  int64_t granted_ = 0;  // row bytes the current limit is for
  int64_t free_bytes_ = 0;  // of the folder's filesystem, read at the start
  int64_t free_cap_ = std::numeric_limits<int64_t>::max();
  std::string folder_;
  bool loose_ = false;  // indexes made beside the rows are there
  bool exact_ = false;  // they were: the pages in use are held to the bound by Check
  bool disk_full_ = false;
  sqlite3_stmt* page_count_ = nullptr;
  sqlite3_stmt* freelist_count_ = nullptr;
  // The most pages the database can have now (CheckRow), or -1: not known.
  int64_t most_pages_ = -1;
  static constexpr int64_t kMaxRecordBytes = int64_t{1} << 40;
  static constexpr int64_t kMaxBtrees = int64_t{1} << 20;
};

// The database file of one dry run, mode 0600; removed when the dry run ends, whichever way.
class ScratchFile {
 public:
  static Expected<std::unique_ptr<ScratchFile>> New();
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The database of one dry run, closed before its file is removed.
struct DryRunDB {
  std::unique_ptr<ScratchFile> file;  // none: the database is in memory
  DB db;
  std::unique_ptr<Room> room = std::make_unique<Room>();
};

// Tables that declare more than this many bytes load into a database file rather than memory:
// the file's page cache holds 8 MiB, so a larger table costs no more memory than this one, and
// loads about as fast (journal and syncing are off).
inline constexpr int64_t kInMemoryBytes = 8 << 20;

// declared: the bytes of the object's table entries, which only choose memory or a file (the
// bytes read from an entry never pass what its header states); in_file: in a database file
// whatever the size (the rows' size is not known yet).
Expected<DryRunDB> OpenDatabase(const StopFlag& stop, Guard& guard, int64_t declared, bool in_file = false);

// Why SQLite could not allocate (SQLITE_NOMEM): the dry runs' memory bound was met.
std::string MemoryRefusal();

}  // namespace plumtide::backup::dryrun
