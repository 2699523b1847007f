// The checks an archive passes before anything of it reaches the bot: the manifest's structure,
// the allowed table names, ids and SQL statements, the cell encoding, and the dry run (dryrun.h).
// Messages are plain; Open makes them BACKUP_INVALID. Patterns are compiled once and shared
// read-only; everything else runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/dryrun.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

struct sqlite3;

namespace plumtide::json {
class View;
}

namespace plumtide::backup {

class Reader;

enum class StatementKind { kTable, kIndex };

Status validateManifestStructure(const Manifest& manifest);
// Of the structure check, what one object's schema must be (its rows aside).
Status validateDOSchema(const DOManifest& object);
Status validateDORef(std::string_view kind, std::string_view id);
Status validateTableSchema(std::string_view name, std::string_view create, bool without_rowid);
Status validateSchemaSQL(std::string_view statement, StatementKind kind);

// A cell as it is bound: NULL, text (also the decimal text of a real, cast by its placeholder),
// an integer (its decimal text in data, its value bound as it is) or blob bytes.
struct BoundValue {
  enum class Type { kNull, kText, kInteger, kBlob } type = Type::kNull;
  std::string data;
  std::string_view placeholder = "?";  // one of the program's own texts
  int64_t integer = 0;  // kInteger
};
// One encoded cell (a JSON value of a row) and the form it is bound in.
Expected<BoundValue> archiveValue(const json::Value& raw);
Expected<BoundValue> archiveValue(std::string_view raw);
// The same of a value read on the flat tape, into `out`: its storage is reused, and it is left as
// it was on failure.
Status archiveValueInto(const json::View& raw, BoundValue& out);
// The name between double quotes, each double quote inside doubled.
std::string quoteSQLIdent(std::string_view name);

// Decodes one row line into an object; a line "null" gives an object without members.
Expected<json::Value> decodeRowLine(std::string_view line);

// Whether the text is one JSON value by RFC 8259's grammar, nested no deeper than the JSON
// reader allows. Unlike the reader it takes escapes of lone surrogates, which a key-value value
// may hold (a cut emoji) and which must come back as they were.
bool isJSONText(std::string_view text);

struct OpenOptions {
  // Read every object entry through, which checks its length and CRC-32. An export checking the
  // archive it has just written leaves it off: it computed both from the very bytes it wrote,
  // and every other check still runs.
  bool verify_object_data = true;
  // Load every object's rows in the dry run. An export whose WrittenRowsCheck loaded them as it
  // wrote them leaves it off: that was the same dry run over the same bytes.
  bool dry_run = true;
};

// Opens the archive and runs every check: the manifest's (Reader::OpenManifest), then those of
// CheckArchive. A failure is BACKUP_INVALID; the dry run stops with the context's error once
// ctx ends.
Expected<std::unique_ptr<Reader>> OpenArchive(const Context& ctx, const std::filesystem::path& path,
                                              const OpenOptions& options = {});
// The checks after OpenManifest, so that the long one can run beside other work: the dry run of
// every object, then Reader::CheckObjects.
Status CheckArchive(const Context& ctx, Reader& reader, const OpenOptions& options = {});
// Opens, takes the manifest and closes.
Expected<Manifest> Inspect(const Context& ctx, const std::filesystem::path& path, const OpenOptions& options = {});

}  // namespace plumtide::backup
