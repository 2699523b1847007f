// The dry run: each Durable Object's schema, rows and indexes loaded into an empty SQLite database
// under an authorizer, to prove an archive restores before anything of it reaches the bot. Called
// on the caller's thread (Open's, a restore's archive check) or on WrittenRowsCheck's own; dry runs
// on several threads at once share one process-wide bound on what SQLite holds (see below).
//
// The bound, whatever SQL or rows the archive holds:
// - memory: everything SQLite allocates, for every dry run of the process together, is held under
//   kDryRunMemory by the allocator SQLite is given when the program loads; temporary storage (the
//   sorter of an index build, transient tables) is kept in memory, inside that limit, never in
//   files of its own;
// - disk: the only file is an object's database in the dry run folder, held by SQLite's page limit
//   to four times the row bytes loaded so far plus 16 MiB, and never past the folder's free space
//   less 256 MiB;
// - time: each run stops with its context's error within about a second of the context's end.
// Past the memory or the database bound the object is refused with a text that says which.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"

namespace plumtide::backup {

class Reader;

// What all the dry runs of the process may allocate through SQLite at once, sized for the three
// that can run together (a restore's archive check, its snapshot's written-rows check, a preview),
// each with a large object's page cache and the sorter keys of its index builds. The limit is
// shared: a hostile run may take all of it, and a run beside it then fails with the memory text.
inline constexpr int64_t kDryRunMemory = int64_t{1536} << 20;

// The dry run of one Durable Object against the archive's entries, in memory, or for large tables
// in a database file of the dry run folder that is removed when it ends. Stops with the context's
// error within about a second of ctx's end, and never passes once ctx has ended.
Status preflightObject(const Context& ctx, const DOManifest& object, Reader& archive);

// The failure of an object's dry run as OpenArchive and WrittenRowsCheck give it, "<kind> <id>:
// <why>": BACKUP_DISK_FULL, with kErrArchiveNoSpace in its chain, where the machine's disk stopped
// the dry run, else BACKUP_INVALID.
Error ObjectDryRunFailure(std::string_view kind, std::string_view id, const Error& why);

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

}  // namespace plumtide::backup
