// The checks an archive passes before anything of it reaches the bot: the manifest's structure,
// the allowed table names, ids and SQL statements, the cell encoding, and the dry run that loads
// each Durable Object's schema, rows and indexes into an empty in-memory SQLite database under an
// authorizer. Messages are plain; Open makes them BACKUP_INVALID. Patterns are compiled once and
// shared read-only; everything else runs on the caller's thread.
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
  std::string placeholder = "?";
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

// The dry run of one Durable Object against the archive's entries, in memory, or for large tables
// in a database file of the dry run folder that is removed when it ends. The database takes at
// most four times the row bytes loaded so far plus 16 MiB, a file never more than its folder's
// free space less 256 MiB; past that the object is refused with a text that says so (the
// written check below holds to the same bound). Stops with the context's error within about a
// second of ctx's end, and never passes once ctx has ended.
Status preflightObject(const Context& ctx, const DOManifest& object, Reader& archive);

// The dry run of the rows an export writes, as it writes them, on a thread of its own while the
// export goes on: each object's schema gets the structure check's per-object part at once, then
// is loaded as preflightObject loads it, with each table entry's bytes as the writer writes them
// (the indexes are built beside the rows, with the verdict of indexes made after them).
// Rows whose dry run passed need only the rest of OpenArchive's checks (OpenOptions::dry_run off).
// Failures read as OpenArchive gives them. The methods are called from one thread (the export's); the
// bytes wait in a queue of bounded size, so memory stays bounded however large the tables are.
class WrittenRowsCheck {
 public:
  explicit WrittenRowsCheck(const Context& ctx);
  ~WrittenRowsCheck();  // stops the dry run
  WrittenRowsCheck(const WrittenRowsCheck&) = delete;
  WrittenRowsCheck& operator=(const WrittenRowsCheck&) = delete;

  // An object's tables and indexes; the structure check's failure is the result.
  Status BeginObject(const std::string& kind, const std::string& id, const DBSchema& schema);
  // The tables of the object in its schema's order, each: BeginTable, Bytes..., EndTable with the
  // number of rows written.
  void BeginTable();
  void Bytes(std::string_view bytes);
  void EndTable(int64_t rows);
  void EndObject();
  // The first failure so far, without waiting.
  Status Failed() const;
  // Waits until everything handed over has been checked; the first failure.
  Status Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Chooses the folder (made with mode 0700 if missing) for the dry run's database files and
// removes the files an earlier process left there. Called once at start, before any dry run;
// without it the dry run uses a private folder under the system's temporary folder.
Status UseDryRunFolder(const std::filesystem::path& folder);

// How the dry run reads the free space of its folder's filesystem, in bytes, when it opens a
// database file there; none (the default) reads statvfs's blocks available to this user. Tests
// choose a reading to show the bound of a nearly full disk.
using DryRunFreeSpace = std::function<Expected<int64_t>(const std::filesystem::path& folder)>;
void UseDryRunFreeSpace(DryRunFreeSpace reading);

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
