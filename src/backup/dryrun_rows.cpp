// The dry run's row inserter (dryrun_rows.h).
#include "backup/dryrun_rows.h"

#include <algorithm>
#include <utility>
#include <unordered_map>

#include "backup/checks.h"
#include "backup/names.h"
#include "base/json_view.h"
#include "base/text.h"

namespace plumtide::backup::dryrun {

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

namespace {

// Rows that a batched inserter puts into one statement, and the longest line of a row that may
// wait for one: what the waiting rows hold stays small beside the one row the dry run reads.
constexpr size_t kBatchRows = 16;
constexpr size_t kWaitingLineBytes = 64 << 10;

// What inserting one row of the table can put into the database beyond its text, for the room's
// CheckRow: the b-trees an insert may write (the table, AUTOINCREMENT's sequence and every index
// of the database, whichever table it is on) and the bytes its columns' defaults may take (a NOT
// NULL ... ON CONFLICT REPLACE column takes its default for the NULL it is given). None where a
// record may hold more than its row's text and those defaults explain: a generated column (stored,
// or indexed), an index on an expression, a default that is an expression.
struct RecordBound {
  int64_t btrees = -1;  // negative: no bound
  int64_t defaults = 0;
};
Expected<RecordBound> recordBound(sqlite3* db, std::string_view table) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT (SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden >= 2 OR instr(dflt_value, '(') > 0)"
      " + (SELECT count(*) FROM sqlite_schema AS s, pragma_index_xinfo(s.name) AS x"
      "    WHERE s.type = 'index' AND x.cid = -2),"
      " (SELECT count(*) FROM sqlite_schema WHERE type = 'index'),"
      " (SELECT total(length(dflt_value)) FROM pragma_table_xinfo(?1))";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return Fail(sqlite3_errmsg(db));
  Stmt stmt(raw);
  sqlite3_bind_text(raw, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_ROW) return Fail(sqlite3_errmsg(db));
  RecordBound bound;
  if (sqlite3_column_int64(raw, 0) == 0) {
    bound.btrees = sqlite3_column_int64(raw, 1) + 2;
    bound.defaults = static_cast<int64_t>(sqlite3_column_double(raw, 2));
  }
  return bound;
}

class RowInserter {
 public:
  // batched: rows may wait in pending_ to go in kBatchRows at a time (see Flush).
  RowInserter(sqlite3* db, Guard& guard, std::string table, std::vector<Column> cols, bool rowid,
              const RetryRow& retry, bool batched)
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
    const size_t per_statement = static_cast<size_t>(kMaxColumns + 1) / slot_names_.size();
    if (batched && per_statement >= 2) pending_.resize(std::min(kBatchRows, per_statement));
  }

  // The rows handed over and not inserted yet go in, in order: the result of inserting each by
  // itself. Until then the database is not as Insert's results say.
  Status Flush() {
    size_t done = 0;
    if (waiting_ >= 2) {
      if (sqlite3_stmt* stmt = batchStatement()) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (size_t r = 0; r < waiting_; ++r) bind(stmt, pending_[r].values, static_cast<int>(r * slot_names_.size()));
        guard_.refused.clear();
        guard_.on = true;
        guard_.rows_select = true;  // as it was made, should SQLite make it again
        const int64_t before = sqlite3_total_changes64(db_);
        const int rc = sqlite3_step(stmt);
        guard_.rows_select = false;
        guard_.on = false;
        // OR FAIL: a row that fails leaves those before it in, and itself out. The count is of the
        // rows this statement put in (none where it never ran).
        const auto put_in = static_cast<size_t>(std::max<int64_t>(sqlite3_total_changes64(db_) - before, 0));
        done = rc == SQLITE_DONE ? waiting_ : std::min(put_in, waiting_);
        sqlite3_reset(stmt);
      }
    }
    // From a row that failed (or all, where the statement could not be made), each by itself:
    // its own failure, and the retry, as if it had never waited.
    const size_t waited = std::exchange(waiting_, 0);
    for (size_t r = done; r < waited; ++r) {
      std::swap(values_, pending_[r].values);
      Status s = Step(pending_[r].n);
      std::swap(values_, pending_[r].values);
      if (!s) return s;
    }
    return Ok();
  }

  // One row line; messages as the row checks give them. The row is read on the flat tape; a text
  // that reader leaves to the full one takes the full one's way, with its values and its errors.
  // may_wait: the row may wait to go in with the rows after it (a batched inserter's); else the
  // rows waiting go in, and it after them.
  Status Insert(int64_t n, std::string_view line, bool may_wait) {
    may_wait_ = may_wait;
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
    return Hand(n);
  }

 private:
  Status InsertParsed(int64_t n, std::string_view line) {
    auto row = decodeRowLine(line);
    if (!row) return Fail(fmt::format("invalid JSON at row {}: {}", n, row.error().Text()));
    ClearValues();
    for (const json::Member& m : row->members()) {
      if (Status s = Cell(n, m.key, m.value); !s) return s;
    }
    return Hand(n);
  }

  // The row just read: inserted now, or, where it may, left to wait for the rows after it, until
  // kBatchRows wait, a row binds its cells otherwise or one may not wait.
  Status Hand(int64_t n) {
    if (waiting_ > 0 &&
        (!may_wait_ ||
         !std::ranges::equal(values_, pending_[0].values, {}, &BoundValue::placeholder, &BoundValue::placeholder))) {
      if (Status s = Flush(); !s) return s;
    }
    if (pending_.empty() || !may_wait_) return Step(n);
    pending_[waiting_].n = n;
    std::swap(values_, pending_[waiting_].values);
    ++waiting_;
    return waiting_ == pending_.size() ? Flush() : Ok();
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
      v.placeholder = "?";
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
    // Rows mostly bind their cells alike: the statement of the row before is taken again.
    if (!last_ || !std::ranges::equal(values_, last_shape_, {}, &BoundValue::placeholder)) {
      last_shape_.clear();
      for (const BoundValue& v : values_) last_shape_.push_back(v.placeholder);
      last_ = statement();
    }
    sqlite3_stmt* stmt = last_;
    if (!stmt) return Fail(fmt::format("row {}: {}", n, Message(db_, guard_)));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bind(stmt, values_, 0);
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
  // The cells bound from parameter `from` + 1 on (NULL where clear_bindings left it).
  static void bind(sqlite3_stmt* stmt, const std::vector<BoundValue>& values, int from) {
    for (size_t i = 0; i < values.size(); ++i) {
      const BoundValue& v = values[i];
      const int p = from + static_cast<int>(i) + 1;
      if (v.type == BoundValue::Type::kText) {
        sqlite3_bind_text64(stmt, p, v.data.data(), v.data.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (v.type == BoundValue::Type::kInteger) {
        sqlite3_bind_int64(stmt, p, v.integer);
      } else if (v.type == BoundValue::Type::kBlob) {
        sqlite3_bind_blob64(stmt, p, v.data.data(), v.data.size(), SQLITE_STATIC);
      }
    }
  }

  // The statement that inserts the waiting rows, made at its first use (none where SQLite
  // refuses it): INSERT OR FAIL, which in a table whose schema declares no conflict clause (a
  // batched one) refuses a row as INSERT does, and keeps the rows before it.
  sqlite3_stmt* batchStatement() {
    std::string shape = fmt::format("{} rows:", waiting_);
    for (const BoundValue& v : pending_[0].values) {
      shape += v.placeholder;
      shape += ',';
    }
    if (auto it = batches_.find(shape); it != batches_.end()) return it->second.get();
    std::string row = "(";
    for (size_t i = 0; i < pending_[0].values.size(); ++i) {
      if (i > 0) row += ", ";
      row += pending_[0].values[i].placeholder;
    }
    row += ")";
    std::string sql = "INSERT OR FAIL" + head_.substr(std::string_view("INSERT").size());
    sql.pop_back();  // the first row's "("
    for (size_t r = 0; r < waiting_; ++r) {
      if (r > 0) sql += ", ";
      sql += row;
    }
    sqlite3_stmt* raw = nullptr;
    guard_.refused.clear();
    guard_.on = true;
    guard_.rows_select = true;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
    guard_.rows_select = false;
    guard_.on = false;
    if (rc != SQLITE_OK) raw = nullptr;
    return batches_.emplace(std::move(shape), Stmt(raw)).first->second.get();
  }

  // The statement for the placeholders of values_, made at its first use.
  sqlite3_stmt* statement() {
    std::string shape;
    for (const BoundValue& v : values_) {
      shape += v.placeholder;
      shape += ',';
    }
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
    return stmts_.emplace(std::move(shape), Stmt(raw)).first->second.get();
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
  std::unordered_map<std::string, Stmt> stmts_;  // by their placeholders
  std::vector<std::string_view> last_shape_;     // the placeholders of the last row
  sqlite3_stmt* last_ = nullptr;                 // its statement, in stmts_
  // Rows read and not inserted yet (a batched inserter's), the first waiting_ of pending_, which
  // all bind their cells alike; their statements by row count and placeholders.
  struct Waiting {
    int64_t n = 0;
    std::vector<BoundValue> values;
  };
  std::vector<Waiting> pending_;
  size_t waiting_ = 0;
  bool may_wait_ = false;  // of the row being read
  std::unordered_map<std::string, Stmt> batches_;
};

}  // namespace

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
  auto bound = recordBound(db, table.name);
  if (!bound) return Fail(bound.error());
  // A record's bytes: at most 24 for each byte of the row's text (a real's decimal text as the
  // text of a column that keeps text), the defaults alike, and a header of at most 9 for each
  // column, the rowid and the record's own lengths.
  const int64_t columns = static_cast<int64_t>(cols->size());
  auto record_bytes = [&](std::string_view line) {
    return bound->btrees < 0 ? -1 : 24 * (static_cast<int64_t>(line.size()) + bound->defaults) + 9 * (columns + 4);
  };
  // Rows go in kBatchRows at a time where that changes nothing but the cost: while the room is
  // held by Check after each row (a written check's), and only for a table whose schema declares
  // no conflict clause, which the batch's INSERT OR FAIL would override. A row waits only while
  // the room's count shows that Check would pass after it, and only a short one; before the room
  // is looked at, its limit raised, or a failure or the count given, the rows waiting go in.
  const bool batched = text::ToLowerASCII(table.create).find("conflict") == std::string::npos;
  RowInserter inserter(db, guard, table.name, std::move(*cols), rowid, retry, batched);
  Room& room = *guard.room;
  room.settle = [&] { return inserter.Flush(); };
  // The room's count of a row is taken before the row goes in: it reads nothing of the database,
  // and stays what it would be after the row unless the row's retry made it unknown.
  bool counted = false;
  Expected<int64_t> rows = forEachRow(
      stop, room, entry, max_rows,
      [&](int64_t n, std::string_view line) {
        counted = room.CountRow(record_bytes(line), bound->btrees);
        return inserter.Insert(n, line, counted && line.size() <= kWaitingLineBytes);
      },
      [&](std::string_view) { return counted && room.Counting() ? Ok() : room.Check(); });
  // A row that waited fails before anything after it.
  Status flushed = inserter.Flush();
  room.settle = nullptr;
  if (!flushed) return Fail(flushed.error());
  return rows;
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
  Room& room = *guard.room;
  auto checked = [&](std::string_view) { return room.Check(); };
  return forEachRow(stop, room, entry, max_rows, [&](int64_t n, std::string_view line) -> Status {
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
  }, checked);
}

}  // namespace plumtide::backup::dryrun
