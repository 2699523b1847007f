#include "backup/checks.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "backup/names.h"
#include "base/text.h"

namespace plumtide::backup {

namespace {

const RE2& TablePattern() {
  static const RE2 re(R"((?is)^\s*CREATE\s+TABLE\b)");
  return re;
}
const RE2& IndexPattern() {
  static const RE2 re(R"((?is)^\s*CREATE\s+(?:UNIQUE\s+)?INDEX\b)");
  return re;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimSQL(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status validateDORef(std::string_view kind, std::string_view id) {
  if (kind == "bot" || kind == "task") {
    if (id.empty()) return Fail(fmt::format("{} id is empty", kind));
  } else if (kind != "butler" && kind != "channel") {
    return Fail(fmt::format("unknown durable object {}", text::Quote(kind)));
  }
  if (!ValidDOId(id)) return Fail(fmt::format("invalid {} id {}", kind, text::Quote(id)));
  return Ok();
}

Status validateSchemaSQL(std::string_view statement, StatementKind kind) {
  const char* name = kind == StatementKind::kTable ? "table" : "index";
  const RE2& pattern = kind == StatementKind::kTable ? TablePattern() : IndexPattern();
  if (!RE2::PartialMatch(re2::StringPiece(statement.data(), statement.size()), pattern)) {
    return Fail(fmt::format("{} statement is not a supported CREATE", name));
  }
  std::string_view s = TrimSQL(statement);
  if (!s.empty() && s.back() == ';') s = TrimSQL(s.substr(0, s.size() - 1));
  if (s.find(';') != std::string_view::npos) {
    return Fail(fmt::format("{} statement contains multiple statements", name));
  }
  std::string upper(s);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view word : {"ATTACH", "DETACH", "PRAGMA", "VACUUM"}) {
    if (upper.find(word) != std::string::npos) return Fail(fmt::format("{} statement contains {}", name, word));
  }
  return Ok();
}

Status validateTableSchema(std::string_view name, std::string_view create, bool) {
  if (name.empty()) return Fail("table name is empty");
  if (!ValidTableName(name)) return Fail(fmt::format("invalid table name {}", text::Quote(name)));
  // Names the bot keeps for itself and refuses on a restore.
  if (text::ToLowerASCII(name).starts_with("_cf_") || text::ToLowerASCII(name).starts_with("sqlite_") ||
      name == kLeaseTable) {
    return Fail(fmt::format("table name {} is reserved", text::Quote(name)));
  }
  if (name == kKVTable) {
    if (!create.empty()) return Fail("__kv must not have a CREATE statement");
    return Ok();
  }
  if (create.empty()) return Fail(fmt::format("table {} has no CREATE statement", name));
  if (Status s = validateSchemaSQL(create, StatementKind::kTable); !s) {
    return Fail(fmt::format("table {}: {}", name, s.error().Text()));
  }
  return Ok();
}

Status validateDOSchema(const DOManifest& d) {
  if (Status s = validateDORef(d.kind, d.id); !s) return s;
  const std::string key = d.kind + "/" + d.id;
  std::set<std::string, std::less<>> tables;
  for (const TableSchema& t : d.schema.tables) {
    if (Status s = validateTableSchema(t.name, t.create, t.withoutRowid); !s) {
      return Fail(fmt::format("{}: {}", key, s.error().Text()));
    }
    if (!tables.insert(t.name).second) return Fail(fmt::format("{} has duplicate table {}", key, t.name));
  }
  return Ok();
}

Status validateManifestStructure(const Manifest& manifest) {
  std::set<std::string> keys;
  int butlers = 0;
  int channels = 0;
  for (const DOManifest& d : manifest.durableObjects) {
    if (Status s = validateDORef(d.kind, d.id); !s) return s;
    const bool singleton = d.kind == "butler" || d.kind == "channel";
    if (singleton && !d.id.empty()) return Fail(fmt::format("{} id must be empty", d.kind));
    std::string key = d.kind + "/" + d.id;
    if (!keys.insert(key).second) return Fail(fmt::format("duplicate durable object {}", key));
    butlers += d.kind == "butler";
    channels += d.kind == "channel";
    if (Status s = validateDOSchema(d); !s) return s;
    if (d.rows.size() != d.schema.tables.size()) {
      return Fail(fmt::format("{} row map does not match its schema", key));
    }
    for (const auto& [table, count] : d.rows) {
      if (std::none_of(d.schema.tables.begin(), d.schema.tables.end(),
                       [&](const TableSchema& t) { return t.name == table; })) {
        return Fail(fmt::format("{} has rows for unknown table {}", key, table));
      }
    }
  }
  if (butlers != 1) return Fail(fmt::format("expected exactly one butler object, found {}", butlers));
  if (channels != 1) return Fail(fmt::format("expected exactly one channel object, found {}", channels));
  return Ok();
}

std::string quoteSQLIdent(std::string_view name) {
  return "\"" + text::ReplaceAll(name, "\"", "\"\"") + "\"";
}

}  // namespace plumtide::backup
