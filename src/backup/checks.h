// The checks an archive passes before anything of it reaches the bot: the manifest's structure,
// the allowed table names, ids and SQL statements, the cell encoding, and the dry run that loads
// each Durable Object's schema, rows and indexes into an empty in-memory SQLite database under an
// authorizer. Messages are plain; Open makes them BACKUP_INVALID. Patterns are compiled once and
// shared read-only; everything else runs on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

struct sqlite3;

namespace plumtide::backup {

class Reader;

enum class StatementKind { kTable, kIndex };

Status validateManifestStructure(const Manifest& manifest);
Status validateDORef(std::string_view kind, std::string_view id);
Status validateTableSchema(std::string_view name, std::string_view create, bool without_rowid);
Status validateSchemaSQL(std::string_view statement, StatementKind kind);

// A cell as it is bound: NULL, text (also the decimal text of an integer or real, cast by its
// placeholder) or blob bytes.
struct BoundValue {
  enum class Type { kNull, kText, kBlob } type = Type::kNull;
  std::string data;
  std::string placeholder = "?";
};
// One encoded cell (a JSON value of a row) and the form it is bound in.
Expected<BoundValue> archiveValue(const json::Value& raw);
Expected<BoundValue> archiveValue(std::string_view raw);
// The name between double quotes, each double quote inside doubled.
std::string quoteSQLIdent(std::string_view name);

// Decodes one row line into an object; a line "null" gives an object without members.
Expected<json::Value> decodeRowLine(std::string_view line);

// The dry run of one Durable Object against the archive's entries. Stops with the context's error
// once ctx ends.
Status preflightObject(const Context& ctx, const DOManifest& object, Reader& archive);

// Counts the lines of a "__kv" entry while checking them; stops after max_rows + 1 rows.
Expected<int64_t> validateKVEntry(class ByteStream& entry, int64_t max_rows);

}  // namespace plumtide::backup
