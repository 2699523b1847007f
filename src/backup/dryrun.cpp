// The dry run: an object's schema, rows and indexes loaded into an empty SQLite database (in
// memory, or for large tables in a private file that is removed afterwards). The archive's
// statements run under an authorizer that allows only what creating the listed tables and
// indexes and inserting rows into them needs; the program's own statements (PRAGMA table_info,
// the page limit) run outside it.
#include <sqlite3.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/lines.h"
#include "backup/names.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_view.h"
#include "base/text.h"

namespace plumtide::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchPrefix = "dry-run-";

// Watches a context for the dry run: SQLite's progress handler and the row loop read one flag,
// set once when the context ends, instead of taking the context's lock at every step.
class StopFlag {
 public:
  explicit StopFlag(const Context& ctx) : ctx_(ctx) {
    id_ = ctx_.OnDone([this] { done_.store(true, std::memory_order_relaxed); });
  }
  ~StopFlag() { ctx_.RemoveOnDone(id_); }
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  bool done() const { return done_.load(std::memory_order_relaxed); }
  const Context& ctx() const { return ctx_; }

 private:
  const Context& ctx_;
  std::atomic<bool> done_{false};
  Context::CallbackId id_ = 0;
};

constexpr int64_t kPageSize = 4096;

// The free space of the dry run folder's filesystem (statvfs), unless a test chose a reading.
Expected<int64_t> FreeSpace(const fs::path& folder);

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
  Status Start(sqlite3* db, const std::optional<fs::path>& folder) {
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
    return raise();
  }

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
    if (loose_ && pages * kPageSize > RowsLimit() / 2 && crowded) crowded();
    if (loose_) return Ok();
    const int64_t limit = std::min(RowsLimit(), free_cap_);
    if (pages * kPageSize <= limit) return Ok();
    if ((pages - Pages(freelist_count_, "PRAGMA freelist_count")) * kPageSize > limit) return Fail(Refusal());
    return Ok();
  }

  // Why the database could not grow (SQLite says "database or disk is full").
  std::string Refusal() const {
    if (free_cap_ < RowsLimit()) {
      return fmt::format("the dry run needs more room than the {} bytes free in {} (less {} kept free)",
                         free_bytes_, folder_, kFreeMargin);
    }
    return fmt::format("the archive's tables take more room than their rows explain: more than {} bytes of "
                       "database for {} bytes of rows",
                       RowsLimit(), loaded_);
  }

 private:
  int64_t RowsLimit() const { return kPerRowByte * granted_ + kBase; }
  Status raise() {
    granted_ = (loaded_ + kStep - 1) / kStep * kStep;
    return apply();
  }
  // SQLite's page limit: the bound, or twice it while indexes made beside the rows may take room
  // past it. SQLite keeps it at least the pages the database has.
  Status apply() {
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
  sqlite3_stmt* page_count_ = nullptr;
  sqlite3_stmt* freelist_count_ = nullptr;
};

// Calls `row(n, line)` for the entry's lines in order (n counts from 1) and gives how many lines
// there are. Lines past max_rows are still read, counted and checked for blank lines, but not
// handed to `row`, so the work stays bounded while the count stays true. Stops at the first
// failure of `row` (its error) and once the context ends (its error).
template <class Row>
Expected<int64_t> forEachRow(const StopFlag& stop, Room& room, ByteStream& entry, int64_t max_rows, Row row) {
  LineReader lines(entry);
  int64_t n = 0;
  for (;;) {
    if (stop.done()) return Fail(stop.ctx().Err());
    auto line = lines.Next();
    if (!line) return Fail(line.error());
    if (!*line) return n;
    ++n;
    if (n > max_rows) {
      if ((*line)->empty()) return Fail(fmt::format("blank line at row {}", n));
      continue;
    }
    if (Status s = room.Loaded((*line)->size() + 1); !s) return Fail(s.error());
    if (Status s = row(n, **line); !s) return Fail(s.error());
    if (Status s = room.Check(); !s) return Fail(fmt::format("row {}: {}", n, s.error().Text()));
  }
}

constexpr int kMaxColumns = 2000;

// Built-in scalar functions that give the same result for the same arguments (SQLite refuses
// time functions that read the clock where it requires deterministic ones).
const std::unordered_set<std::string>& AllowedFunctions() {
  static const std::unordered_set<std::string> names{
      "abs", "char", "coalesce", "concat", "concat_ws", "format", "glob", "hex", "ifnull", "iif",
      "instr", "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nullif",
      "octet_length", "printf", "quote", "replace", "round", "rtrim", "sign", "soundex", "substr",
      "substring", "trim", "typeof", "unhex", "unicode", "unlikely", "upper", "zeroblob",
      "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff",
      "json", "json_array", "json_array_length", "json_extract", "json_insert", "json_object",
      "json_patch", "json_quote", "json_remove", "json_replace", "json_set", "json_type",
      "json_valid", "json_error_position", "acos", "asin", "atan", "atan2", "ceil", "ceiling",
      "cos", "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "sin",
      "sqrt", "tan", "trunc", "collate"};
  return names;
}

bool IsSchemaTable(std::string_view t) {
  return t == "sqlite_master" || t == "sqlite_schema" || t == "sqlite_sequence";
}

// What the archive's statements may do; filled and read by the dry run around each statement.
struct Guard {
  bool on = false;
  std::string expect_table;            // the CREATE TABLE being run
  std::string created;                 // the table it created
  std::string refused;                 // why the last refusal happened
  std::set<std::string> own_tables;    // created so far
  Room* room = nullptr;                // what the database may take: the text of a refusal past it

  int Check(int action, const char* a1, const char* a2, const char* db) {
    if (!on) return SQLITE_OK;
    std::string_view s1 = a1 ? a1 : "";
    std::string_view s2 = a2 ? a2 : "";
    std::string_view dbname = db ? db : "";
    switch (action) {
      case SQLITE_CREATE_TABLE:
        if (dbname != "main") return Deny("statement creates a table outside the main schema");
        if (s1 != expect_table) return Deny(fmt::format("statement creates table {}", text::Quote(s1)));
        created = s1;
        return SQLITE_OK;
      case SQLITE_CREATE_INDEX:
        // A table's own constraints index it while it is created.
        if (dbname != "main" || (!own_tables.contains(std::string(s2)) && s2 != expect_table)) {
          return Deny("statement indexes a table the archive does not list");
        }
        return SQLITE_OK;
      case SQLITE_REINDEX:  // a new index is filled from the table's rows
        if (dbname == "main") return SQLITE_OK;
        return Deny("statement indexes outside the main schema");
      case SQLITE_INSERT:
        if (dbname != "main") return Deny("statement writes outside the main schema");
        if ((IsSchemaTable(s1) || own_tables.contains(std::string(s1)) ||
                                 s1 == expect_table)) {
          return SQLITE_OK;
        }
        return Deny(fmt::format("statement writes to {}", text::Quote(s1)));
      case SQLITE_UPDATE:
        if (dbname == "main" && IsSchemaTable(s1)) return SQLITE_OK;
        return Deny(fmt::format("statement updates {}", text::Quote(s1)));
      case SQLITE_READ:
        if (dbname == "main") return SQLITE_OK;
        return Deny("statement reads outside the main schema");
      case SQLITE_FUNCTION:
        if (AllowedFunctions().contains(text::ToLowerASCII(s2))) return SQLITE_OK;
        return Deny(fmt::format("statement calls {}", s2));
      default:
        return Deny("statement is not a plain CREATE TABLE or CREATE INDEX");
    }
  }
  int Deny(std::string why) {
    if (refused.empty()) refused = std::move(why);
    return SQLITE_DENY;
  }
};

int Authorize(void* user, int action, const char* a1, const char* a2, const char* db, const char*) {
  return static_cast<Guard*>(user)->Check(action, a1, a2, db);
}

// SQLite asks every few virtual machine steps whether to stop: a single step can be a function
// building a value of up to the length limit, so the step is small enough that a statement ends
// well within a second of the context's end.
constexpr int kProgressSteps = 8;
int Progress(void* user) { return static_cast<const StopFlag*>(user)->done() ? 1 : 0; }

struct DBCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DB = std::unique_ptr<sqlite3, DBCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::string Message(sqlite3* db, const Guard& guard) {
  if (sqlite3_errcode(db) == SQLITE_FULL && guard.room) return guard.room->Refusal();
  std::string m = sqlite3_errmsg(db);
  if (!guard.refused.empty()) m += " (" + guard.refused + ")";
  return m;
}

// Runs one statement of the archive (under the guard); SQLite's message on failure.
Status Exec(sqlite3* db, Guard& guard, const std::string& sql) {
  guard.refused.clear();
  guard.on = true;
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  guard.on = false;
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc == SQLITE_FULL && guard.room) return Fail(guard.room->Refusal());
  if (rc != SQLITE_OK) {
    if (!guard.refused.empty()) msg += " (" + guard.refused + ")";
    return Fail(msg);
  }
  return Ok();
}

// The program's own statement, outside the guard.
Status ExecOwn(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK) return Fail(msg);
  return Ok();
}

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

// The database file of one dry run, mode 0600; removed when the dry run ends, whichever way.
class ScratchFile {
 public:
  static Expected<std::unique_ptr<ScratchFile>> New() {
    auto folder = ScratchFolderPath();
    if (!folder) return Fail(Wrap("dry run folder", folder.error()));
    fs::path path = *folder / fmt::format("{}{}.sqlite", kScratchPrefix, encoding::RandomHex(8));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fmt::format("dry run database {}: {}", path.string(), std::strerror(errno)));
    ::close(fd);
    return std::unique_ptr<ScratchFile>(new ScratchFile(std::move(path)));
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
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
constexpr int64_t kInMemoryBytes = 8 << 20;

// declared: the bytes of the object's table entries, which only choose memory or a file (the
// bytes read from an entry never pass what its header states); in_file: in a database file
// whatever the size (the rows' size is not known yet).
Expected<DryRunDB> OpenDatabase(const StopFlag& stop, Guard& guard, int64_t declared, bool in_file = false) {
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
  // A file database keeps only its page cache in memory, and nothing of it needs to survive.
  if (Status s = ExecOwn(raw, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                                          "PRAGMA temp_store=FILE; PRAGMA cache_size=-8192",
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

struct Column {
  std::string name;
  bool notNull = false;
  bool primaryKey = false;
};

Expected<std::vector<Column>> tableColumns(sqlite3* db, std::string_view table) {
  std::string sql = fmt::format("PRAGMA table_info({})", quoteSQLIdent(table));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return Fail(sqlite3_errmsg(db));
  Stmt stmt(raw);
  std::vector<Column> cols;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    cols.push_back({name ? name : "", sqlite3_column_int(raw, 3) != 0, sqlite3_column_int(raw, 5) > 0});
  }
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db));
  return cols;
}

// A hook for a row whose insert failed: true when it changed the database so that the row is to
// be tried once more.
using RetryRow = std::function<bool()>;

class RowInserter {
 public:
  RowInserter(sqlite3* db, Guard& guard, std::string table, std::vector<Column> cols, bool rowid,
              const RetryRow& retry)
      : db_(db), guard_(guard), table_(std::move(table)), cols_(std::move(cols)), rowid_(rowid), retry_(retry) {
    head_ = "INSERT INTO " + quoteSQLIdent(table_) + " (";
    bool first = true;
    if (rowid_) {
      head_ += "rowid";
      first = false;
    }
    for (const Column& c : cols_) {
      if (!first) head_ += ", ";
      head_ += quoteSQLIdent(c.name);
      first = false;
    }
    head_ += ") VALUES (";
    for (size_t i = 0; i < cols_.size(); ++i) index_[cols_[i].name] = i;
    if (rowid_) slot_names_.push_back("__rowid");
    for (const Column& c : cols_) slot_names_.push_back(c.name);
  }

  // One row line; messages as the row checks give them. The row is read on the flat tape; a text
  // that reader leaves to the full one takes the full one's way, with its values and its errors.
  Status Insert(int64_t n, std::string_view line) {
    if (line.empty()) return Fail(fmt::format("blank line at row {}", n));
    if (!doc_.Read(line) || !(doc_.root().is_object() || doc_.root().is_null())) return InsertParsed(n, line);
    // The members as written; where a name repeats or a cell fails, the members again as the
    // reader keeps them (a repeated name once, its last value, placed last), which decide the row.
    Status cells = Ok();
    auto cell = [&](std::string_view key, const json::View& value) {
      if (cells) cells = Cell(n, key, value);
    };
    ClearValues();
    doc_.root().ForEachWrittenMember(cell);
    if (!cells || repeated_) {
      cells = Ok();
      ClearValues();
      doc_.root().ForEachMember(cell);
    }
    doc_.Trim();  // the cells hold their own bytes; the tape of a very long row goes
    if (!cells) return cells;
    return Step(n);
  }

 private:
  Status InsertParsed(int64_t n, std::string_view line) {
    auto row = decodeRowLine(line);
    if (!row) return Fail(fmt::format("invalid JSON at row {}: {}", n, row.error().Text()));
    ClearValues();
    for (const json::Member& m : row->members()) {
      if (Status s = Cell(n, m.key, m.value); !s) return s;
    }
    return Step(n);
  }

  // Every column NULL until its cell is read; the values' storage is kept from row to row.
  void ClearValues() {
    next_slot_ = 0;
    ++row_;
    repeated_ = false;
    filled_.resize(slot_names_.size());
    values_.resize(slot_names_.size());
    for (BoundValue& v : values_) {
      v.type = BoundValue::Type::kNull;
      v.placeholder.assign("?");
    }
  }

  static Status Into(const json::View& v, BoundValue& out) { return archiveValueInto(v, out); }
  static Status Into(const json::Value& v, BoundValue& out) {
    auto bound = archiveValue(v);
    if (!bound) return Fail(bound.error());
    out = std::move(*bound);
    return Ok();
  }

  template <class V>
  Status Cell(int64_t n, std::string_view key, const V& value) {
    // Rows mostly give their cells in the columns' order: the next slot is tried first.
    size_t at = next_slot_;
    if (at >= slot_names_.size() || slot_names_[at] != key) {
      if (rowid_ && key == "__rowid") {
        at = 0;
      } else if (auto it = index_.find(key); it != index_.end()) {
        at = it->second + (rowid_ ? 1 : 0);
      } else {
        return Fail(fmt::format("row {} has unknown column {}", n, key));
      }
    }
    next_slot_ = at + 1;
    if (filled_[at] == row_) repeated_ = true;
    filled_[at] = row_;
    if (Status s = Into(value, values_[at]); !s) {
      if (at == 0 && rowid_) return Fail(fmt::format("row {} __rowid: {}", n, s.error().Text()));
      return Fail(fmt::format("row {} column {}: {}", n, key, s.error().Text()));
    }
    return Ok();
  }

  Status Step(int64_t n) {
    shape_.clear();
    for (const BoundValue& v : values_) {
      shape_ += v.placeholder;
      shape_ += ',';
    }
    sqlite3_stmt* stmt = statement(shape_);
    if (!stmt) return Fail(fmt::format("row {}: {}", n, Message(db_, guard_)));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < values_.size(); ++i) {
      const BoundValue& v = values_[i];
      int p = static_cast<int>(i) + 1;
      if (v.type == BoundValue::Type::kText) {
        sqlite3_bind_text64(stmt, p, v.data.data(), v.data.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (v.type == BoundValue::Type::kInteger) {
        sqlite3_bind_int64(stmt, p, v.integer);
      } else if (v.type == BoundValue::Type::kBlob) {
        sqlite3_bind_blob64(stmt, p, v.data.data(), v.data.size(), SQLITE_STATIC);
      }
    }
    guard_.refused.clear();
    guard_.on = true;
    int rc = sqlite3_step(stmt);
    guard_.on = false;
    if (rc != SQLITE_DONE) {
      // Past the room's bound SQLite, which keeps no journal here, has lost the database: no retry.
      if (rc != SQLITE_FULL && retry_ && retry_()) return Step(n);
      return Fail(fmt::format("row {}: {}", n, Message(db_, guard_)));
    }
    return Ok();
  }

 private:
  sqlite3_stmt* statement(const std::string& shape) {
    if (auto it = stmts_.find(shape); it != stmts_.end()) return it->second.get();
    std::string sql = head_;
    for (size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += values_[i].placeholder;
    }
    sql += ")";
    sqlite3_stmt* raw = nullptr;
    guard_.refused.clear();
    guard_.on = true;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
    guard_.on = false;
    if (rc != SQLITE_OK) return nullptr;
    return stmts_.emplace(shape, Stmt(raw)).first->second.get();
  }

  sqlite3* db_;
  Guard& guard_;
  std::string table_;
  std::vector<Column> cols_;
  bool rowid_;
  const RetryRow& retry_;
  std::string head_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  std::vector<std::string_view> slot_names_;  // of values_, into cols_
  size_t next_slot_ = 0;
  std::vector<uint64_t> filled_;  // of values_: the row (row_) that gave its cell last
  uint64_t row_ = 0;              // rows begun
  bool repeated_ = false;         // a slot of this row was given twice
  json::Document doc_;
  std::vector<BoundValue> values_;
  std::string shape_;
  std::unordered_map<std::string, Stmt> stmts_;
};

Expected<int64_t> validateSQLRows(const StopFlag& stop, sqlite3* db, Guard& guard, ByteStream& entry,
                                  const TableSchema& table, int64_t max_rows, const RetryRow& retry) {
  auto cols = tableColumns(db, table.name);
  if (!cols) return Fail(cols.error());
  const bool rowid = !table.withoutRowid;
  if (rowid) {
    for (const Column& c : *cols) {
      if (text::EqualFoldASCII(c.name, "rowid") || c.name == "__rowid") {
        return Fail(fmt::format("column {} hides the rowid of the table; such a table cannot be restored", c.name));
      }
    }
  }
  RowInserter inserter(db, guard, table.name, std::move(*cols), rowid, retry);
  return forEachRow(stop, *guard.room, entry, max_rows,
                    [&](int64_t n, std::string_view line) { return inserter.Insert(n, line); });
}

// The keys of the object's __kv entry, in a table of the dry run's database that no archive can
// name (names beginning "_cf_" are refused), so that they take the database's room, not memory.
constexpr std::string_view kKeysTable = "\"_cf_dry_run_keys\"";

Expected<int64_t> validateKVEntry(const StopFlag& stop, sqlite3* db, Guard& guard, ByteStream& entry,
                                  int64_t max_rows) {
  if (Status s = ExecOwn(db, fmt::format("CREATE TABLE {} (key BLOB PRIMARY KEY) WITHOUT ROWID", kKeysTable)); !s) {
    return Fail(s.error());
  }
  sqlite3_stmt* raw = nullptr;
  const std::string insert = fmt::format("INSERT INTO {} (key) VALUES (?)", kKeysTable);
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &raw, nullptr) != SQLITE_OK) return Fail(sqlite3_errmsg(db));
  Stmt stmt(raw);
  return forEachRow(stop, *guard.room, entry, max_rows, [&](int64_t n, std::string_view line) -> Status {
    if (line.empty()) return Fail(fmt::format("blank line at row {}", n));
    auto row = decodeRowLine(line);
    if (!row) return Fail(fmt::format("invalid JSON at row {}: {}", n, row.error().Text()));
    if (row->size() != 2) return Fail(fmt::format("row {} must contain only key and value", n));
    const json::Value* key = row->Find("key");
    if (!key || !key->is_string() || key->text().empty()) return Fail(fmt::format("row {} has an invalid key", n));
    const json::Value* value = row->Find("value");
    if (!value || !value->is_string()) return Fail(fmt::format("row {} has a non-string value", n));
    if (!isJSONText(value->text())) return Fail(fmt::format("row {} value is not valid JSON", n));
    sqlite3_reset(raw);
    sqlite3_bind_blob64(raw, 1, key->text().data(), key->text().size(), SQLITE_STATIC);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_CONSTRAINT) return Fail(fmt::format("row {} duplicates key {}", n, key->text()));
    if (rc != SQLITE_DONE) return Fail(fmt::format("row {}: {}", n, Message(db, guard)));
    return Ok();
  });
}

// The dry run of one object in three steps, as its parts become known: Begin (the tables),
// Table (one table's rows) for each table in order, End (the indexes). Messages as
// preflightObject gives them.
class ObjectDryRun {
 public:
  ObjectDryRun(const Context& ctx, const DOManifest& object) : stop_(ctx), object_(object) {}

  // declared: the bytes of all its table entries; in_file: unknown yet, in a database file.
  // Either way the database takes the room of the rows loaded (Room). early_indexes: the indexes are made with the
  // tables, for rows that arrive slower than they load (see End).
  Status Begin(int64_t declared, bool in_file, bool early_indexes = false) {
    auto db = OpenDatabase(stop_, guard_, declared, in_file);
    if (!db) return Fail(db.error());
    db_ = std::move(*db);
    sqlite3* raw = db_.db.get();
    // One transaction for the whole object, never committed: the database is thrown away, and
    // rows then cost no write of their own.
    if (Status s = ExecOwn(raw, "BEGIN"); !s) return Fail(s.error());
    for (const TableSchema& t : object_.schema.tables) {
      if (t.name == kKVTable) continue;
      guard_.expect_table = t.name;
      guard_.created.clear();
      Status s = Exec(raw, guard_, t.create);
      if (s && guard_.created != t.name) s = Fail("statement creates no table");
      guard_.expect_table.clear();
      if (!s) {
        if (Error e = stop_.ctx().Err()) return Fail(e);
        return Fail(fmt::format("table {} schema: {}", t.name, s.error().Text()));
      }
      guard_.own_tables.insert(t.name);
    }
    if (early_indexes) {
      // The indexes are made now, on the empty tables, up to the first one that cannot be: each
      // row then costs a little more to load, and the end waits on no index build. A row that
      // fails with them loads again without them, and End makes the others after the rows (all of
      // them again, in order, where one fails): the verdict is the one of indexes made after
      // every row.
      for (const std::string& index : object_.schema.indexes) {
        if (!validateSchemaSQL(index, StatementKind::kIndex) || !Exec(raw, guard_, index)) break;
        ++early_;
      }
      // A row that meets the room's bound cannot load again (see Step), and the bound is on rows
      // loaded without indexes: the early indexes may take room past it until the database is
      // half the bound, then they go and are made after the rows, as Open does.
      if (early_ > 0) {
        db_.room->crowded = [this] { (void)dropIndexes(); };
        if (Status s = db_.room->Loosen(); !s) return Fail(s.error());
      }
    }
    return Ok();
  }

  // The rows of entry `name`, which holds the lines of table t; lines past max_rows are counted
  // and not loaded. stated() gives the count the rows must have, once they have been read.
  template <class Stated>
  Status Table(const TableSchema& t, const std::string& name, ByteStream& entry, int64_t max_rows, Stated stated) {
    Expected<int64_t> counted = t.name == kKVTable
                                    ? validateKVEntry(stop_, db_.db.get(), guard_, entry, max_rows)
                                    : validateSQLRows(stop_, db_.db.get(), guard_, entry, t, max_rows, retry_);
    Status closed = entry.Close();
    if (!counted) {
      if (Error e = stop_.ctx().Err()) return Fail(e);
      return Fail(fmt::format("table entry {}: {}", name, counted.error().Text()));
    }
    if (!closed) return Fail(fmt::format("table entry {}: {}", name, closed.error().Text()));
    if (const int64_t want = stated(); *counted != want) {
      return Fail(fmt::format("table entry {} has {} rows, manifest says {}", name, *counted, want));
    }
    return Ok();
  }

  // The indexes, in order, after the rows. Of indexes made early, those that held through every
  // row load would be made now on the same rows; where one of the others fails, every index is
  // made again in order, so that a failure is the one of indexes made after the rows.
  Status End() {
    // Indexes made beside the rows fill their pages less than those made after them: where they
    // take the database past the bound, they are made again after the rows.
    if (early_ > 0) {
      if (Status s = db_.room->Tighten(); !s) return Fail(s.error());
      if (!db_.room->Check()) (void)dropIndexes();
    }
    Status made = makeIndexes(early_);
    if (!made && early_ > 0 && !stop_.ctx().Err() && dropIndexes()) made = makeIndexes(0);
    if (!made) return made;
    // A dry run cut short by its context proves nothing, even where every step above passed.
    if (Error e = stop_.ctx().Err()) return Fail(e);
    return Ok();
  }

 private:
  Status makeIndexes(size_t from) {
    const std::vector<std::string>& indexes = object_.schema.indexes;
    for (size_t i = from; i < indexes.size(); ++i) {
      if (Status s = validateSchemaSQL(indexes[i], StatementKind::kIndex); !s) return s;
      Status s = Exec(db_.db.get(), guard_, indexes[i]);
      if (s) s = db_.room->Check();
      if (!s) {
        if (Error e = stop_.ctx().Err()) return Fail(e);
        return Fail(fmt::format("index schema: {}", s.error().Text()));
      }
    }
    return Ok();
  }

  // Drops every index the archive's statements made (a table's own constraints' indexes stay);
  // false when that failed.
  bool dropIndexes() {
    // From here End makes every index again, even where a drop below fails: an index still there
    // then fails End ("already exists") rather than an index the rows never met being skipped.
    early_ = 0;
    if (!db_.room->Tighten()) return false;
    sqlite3* db = db_.db.get();
    std::vector<std::string> names;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL", -1, &raw,
                           nullptr) != SQLITE_OK) {
      return false;
    }
    Stmt stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    }
    stmt.reset();
    if (rc != SQLITE_DONE) return false;
    for (const std::string& name : names) {
      if (!ExecOwn(db, "DROP INDEX " + quoteSQLIdent(name))) return false;
    }
    return true;
  }

  // A failed row load with early indexes: they go, and the row is tried again.
  bool retryWithoutEarlyIndexes() { return early_ > 0 && dropIndexes(); }

  size_t early_ = 0;  // the indexes made early and still there
  const RetryRow retry_ = [this] { return retryWithoutEarlyIndexes(); };
  StopFlag stop_;
  const DOManifest& object_;
  Guard guard_;
  DryRunDB db_;
};

}  // namespace

Status preflightObject(const Context& ctx, const DOManifest& object, Reader& archive) {
  int64_t declared = 0;
  for (const TableSchema& t : object.schema.tables) {
    auto it = archive.entries().find(TableEntry(object.kind, object.id, t.name));
    if (it != archive.entries().end()) declared += static_cast<int64_t>(it->second.uncompressed_size);
  }
  ObjectDryRun run(ctx, object);
  if (Status s = run.Begin(declared, false); !s) return s;
  for (const TableSchema& t : object.schema.tables) {
    std::string name = TableEntry(object.kind, object.id, t.name);
    if (!archive.entries().contains(name)) return Fail(fmt::format("table entry {} is missing", name));
    auto stream = archive.OpenEntry(name);
    if (!stream) return Fail(fmt::format("table entry {}: {}", name, MessageOf(stream.error())));
    auto stated_it = object.rows.find(t.name);
    const int64_t stated = stated_it == object.rows.end() ? 0 : stated_it->second;
    if (Status s = run.Table(t, name, **stream, stated, [stated] { return stated; }); !s) return s;
  }
  return run.End();
}

namespace {

// Bytes of rows waiting for the dry run: a little more than one batch the writer hands over.
constexpr size_t kQueuedBytes = 2 * kRowBatchBytes;

}  // namespace

// The queue between the export's thread and the dry run's, guarded by `mu`: events in order,
// the bytes among them bounded by kQueuedBytes.
struct WrittenRowsCheck::State {
  struct Event {
    enum class Kind { kObject, kTable, kBytes, kEndTable, kEndObject } kind;
    std::string bytes;           // kBytes
    int64_t rows = 0;            // kEndTable
    DOManifest object;           // kObject
  };

  explicit State(const Context& ctx) : scope(WithCancel(ctx)) {}

  CancelableContext scope;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  size_t queued = 0;
  bool finishing = false;
  Status failure = Ok();  // the first failure
  bool failed = false;
  std::thread worker;

  void Push(Event e) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failed || e.kind != Event::Kind::kBytes || queued < kQueuedBytes; });
    if (failed) return;  // nothing more is looked at
    queued += e.bytes.size();
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // The next event; none once finishing with nothing left.
  std::optional<Event> Pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !events.empty() || finishing; });
    if (events.empty()) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    queued -= e.bytes.size();
    cv.notify_all();
    return e;
  }
  void Failure(Error err) {
    std::lock_guard lock(mu);
    if (!failed) failure = Fail(std::move(err));
    failed = true;
    events.clear();
    queued = 0;
    cv.notify_all();
  }

  // One table entry's bytes as a stream, up to its kEndTable.
  class TableStream final : public ByteStream {
   public:
    explicit TableStream(State& state) : state_(state) {}
    Expected<size_t> Read(char* buffer, size_t n) override {
      while (at_ == chunk_.size()) {
        if (ended_) return size_t{0};
        auto e = state_.Pop();
        if (!e) return Fail(NewError("backup: table rows ended early"));
        if (e->kind == Event::Kind::kEndTable) {
          ended_ = true;
          rows_ = e->rows;
          continue;
        }
        if (e->kind != Event::Kind::kBytes) return Fail(NewError("backup: table rows ended early"));
        chunk_ = std::move(e->bytes);
        at_ = 0;
      }
      const size_t k = std::min(n, chunk_.size() - at_);
      std::memcpy(buffer, chunk_.data() + at_, k);
      at_ += k;
      return k;
    }
    Status Close() override { return Ok(); }
    int64_t rows() const { return rows_; }

   private:
    State& state_;
    std::string chunk_;
    size_t at_ = 0;
    bool ended_ = false;
    int64_t rows_ = 0;
  };

  // One object, from its kObject event to its kEndObject.
  Status CheckObject(const DOManifest& object) {
    ObjectDryRun run(scope.ctx, object);
    if (Status s = run.Begin(0, true, /*early_indexes=*/true); !s) return s;
    for (const TableSchema& t : object.schema.tables) {
      auto e = Pop();
      if (!e || e->kind != Event::Kind::kTable) return Fail(fmt::format("table {} was not written", t.name));
      TableStream rows(*this);
      const std::string name = TableEntry(object.kind, object.id, t.name);
      if (Status s = run.Table(t, name, rows, std::numeric_limits<int64_t>::max(), [&] { return rows.rows(); }); !s) {
        return s;
      }
    }
    auto e = Pop();
    if (!e || e->kind != Event::Kind::kEndObject) return Fail("the object has more tables than its schema");
    return run.End();
  }

  void Run() {
    for (;;) {
      auto e = Pop();
      if (!e) return;
      if (e->kind != Event::Kind::kObject) continue;  // what is left of a failed object
      if (Status s = CheckObject(e->object); !s) {
        if (Error err = scope.ctx.Err()) {
          Failure(err);
        } else {
          Failure(Invalid(fmt::format("{} {}: {}", e->object.kind, e->object.id, MessageOf(s.error()))));
        }
        return;
      }
    }
  }
};

WrittenRowsCheck::WrittenRowsCheck(const Context& ctx) : state_(std::make_unique<State>(ctx)) {
  state_->worker = std::thread([s = state_.get()] { s->Run(); });
}

WrittenRowsCheck::~WrittenRowsCheck() {
  state_->scope.cancel();
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = true;
    state_->failed = true;  // nothing more is queued
    state_->events.clear();
    state_->queued = 0;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

Status WrittenRowsCheck::BeginObject(const std::string& kind, const std::string& id, const DBSchema& schema) {
  DOManifest object{kind, id, schema, {}};
  if (Status s = validateDOSchema(object); !s) return Fail(Invalid(s.error().Text()));
  state_->Push({State::Event::Kind::kObject, {}, 0, std::move(object)});
  return Ok();
}

void WrittenRowsCheck::BeginTable() { state_->Push({State::Event::Kind::kTable}); }

void WrittenRowsCheck::Bytes(std::string_view bytes) {
  state_->Push({State::Event::Kind::kBytes, std::string(bytes)});
}

void WrittenRowsCheck::EndTable(int64_t rows) { state_->Push({State::Event::Kind::kEndTable, {}, rows}); }

void WrittenRowsCheck::EndObject() { state_->Push({State::Event::Kind::kEndObject}); }

Status WrittenRowsCheck::Failed() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

Status WrittenRowsCheck::Finish() {
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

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
