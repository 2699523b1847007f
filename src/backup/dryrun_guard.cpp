// The dry run's SQL guard (dryrun_guard.h).
#include "backup/dryrun_guard.h"

#include <fmt/format.h>

#include <unordered_set>

#include "backup/dryrun_space.h"
#include "base/text.h"

namespace plumtide::backup::dryrun {

namespace {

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

}  // namespace

int Guard::Check(int action, const char* a1, const char* a2, const char* db) {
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
    case SQLITE_SELECT:
      if (rows_select) return SQLITE_OK;
      return Deny("statement is not a plain CREATE TABLE or CREATE INDEX");
    case SQLITE_FUNCTION:
      if (AllowedFunctions().contains(text::ToLowerASCII(s2))) return SQLITE_OK;
      return Deny(fmt::format("statement calls {}", s2));
    default:
      return Deny("statement is not a plain CREATE TABLE or CREATE INDEX");
  }
}
int Guard::Deny(std::string why) {
  if (refused.empty()) refused = std::move(why);
  return SQLITE_DENY;
}

int Authorize(void* user, int action, const char* a1, const char* a2, const char* db, const char*) {
  return static_cast<Guard*>(user)->Check(action, a1, a2, db);
}

int Progress(void* user) { return static_cast<const StopFlag*>(user)->done() ? 1 : 0; }

std::string Message(sqlite3* db, const Guard& guard) {
  if (sqlite3_errcode(db) == SQLITE_FULL && guard.room) return guard.room->Refusal();
  if (sqlite3_errcode(db) == SQLITE_NOMEM) return MemoryRefusal();
  std::string m = sqlite3_errmsg(db);
  if (!guard.refused.empty()) m += " (" + guard.refused + ")";
  return m;
}

Status Exec(sqlite3* db, Guard& guard, const std::string& sql) {
  guard.refused.clear();
  guard.on = true;
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  guard.on = false;
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc == SQLITE_FULL && guard.room) return Fail(guard.room->Refusal());
  if (rc == SQLITE_NOMEM) return Fail(MemoryRefusal());
  if (rc != SQLITE_OK) {
    if (!guard.refused.empty()) msg += " (" + guard.refused + ")";
    return Fail(msg);
  }
  return Ok();
}

Status ExecOwn(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc == SQLITE_NOMEM) return Fail(MemoryRefusal());
  if (rc != SQLITE_OK) return Fail(msg);
  return Ok();
}

}  // namespace plumtide::backup::dryrun
