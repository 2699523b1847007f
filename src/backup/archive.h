// The backup archive: one zip file holding each Durable Object table as JSON lines, each archived
// bucket object as is, and manifest.json last. The Writer builds it under a temporary name (mode
// 0600) beside its path and renames it into place only when finished; the Reader opens it only
// after every check and the SQLite dry run have passed. Writers and Readers are used by one
// thread at a time and are not shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "backup/row_json.h"
#include "backup/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace plumtide::backup {

inline constexpr size_t kMaxManifestBytes = 64 << 20;
inline constexpr size_t kRowBatchBytes = 1 << 20;

class Writer;
class DeflatePool;
class DeflateStream;
struct ArchiveFile;  // the temporary file under the zip writer, with the last system error

// The rows of one table entry. Closed when the writer starts another entry or finishes.
class TableWriter {
 public:
  // Compacts and writes each row with a line feed; rows written before a failure stay written.
  // `written`, when given, is handed the entry's bytes as they go into it.
  Status Append(std::span<const std::string> rows, const std::function<void(std::string_view)>& written = nullptr);
  // As Append, for rows already in their compact text (a PageResult's): they are written as
  // they are, each still refused unless it is an object or null.
  Status AppendCompact(std::span<const std::string> rows,
                       const std::function<void(std::string_view)>& written = nullptr);
  int64_t Rows() const { return rows_; }

 private:
  friend class Writer;
  explicit TableWriter(Writer* writer) : writer_(writer) {}
  Status append(std::span<const std::string> rows, bool compact,
                const std::function<void(std::string_view)>& written);
  Status writeLines(std::string& lines, const std::function<void(std::string_view)>& written);
  Writer* writer_;
  RowText text_;
  int64_t rows_ = 0;
  int64_t pending_ = 0;  // rows in the batch not written yet
  bool closed_ = false;
};

class Writer {
 public:
  // Creates the temporary file "." + base name + "-" + random + ".tmp" in the folder of path.
  static Expected<std::unique_ptr<Writer>> New(const std::filesystem::path& path);
  ~Writer();  // aborts when not finished
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Expected<std::shared_ptr<TableWriter>> Table(std::string_view kind, std::string_view id,
                                               std::string_view table);
  // Copies the stream into the entry, compressed in chunks side by side on a few threads; fails
  // unless exactly `size` bytes came.
  Status Object(std::string_view key, std::string_view entry, int64_t size,
                std::string_view content_type, ByteStream& stream);
  // Writes manifest.json, closes the zip, flushes and renames the file into place.
  Status Finish(Manifest manifest);
  // As Finish, with `check` run on the complete, flushed temporary file before the rename: its
  // failure drops the archive and is the result, so nothing that fails it gets the final name.
  Status Finish(Manifest manifest, const std::function<Status(const std::filesystem::path&)>& check);
  // Drops the unfinished archive; does nothing after Finish or an earlier Abort.
  Status Abort();

  const std::filesystem::path& finalPath() const { return final_path_; }
  const std::filesystem::path& tempPath() const { return temp_path_; }

 private:
  friend class TableWriter;
  Writer() = default;
  // raw: the caller hands over Deflate data and closes the entry with its size and CRC.
  Status startEntry(const std::string& name, bool zip64, bool raw = false);
  Status write(std::string_view bytes);
  Status writeTable(std::string_view rows);  // into the open table entry
  void dropTable();  // the open table's writer closed, its entry left as it is
  // Ends the table entry being written, if any: its Deflate stream's final block and its close.
  Status closeTable();
  void closeFiles();  // zip and file, without the archive's end

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::unique_ptr<ArchiveFile> file_;
  void* zip_ = nullptr;  // zipFile
  bool entry_open_ = false;
  int64_t entries_ = 0;  // begun
  std::shared_ptr<TableWriter> table_;
  std::unique_ptr<DeflateStream> table_deflate_;  // the open table entry's, compressed on this thread
  std::unique_ptr<DeflatePool> pool_;  // compresses objects; started with the first one
  bool closed_ = false;
};

inline Expected<std::unique_ptr<Writer>> NewWriter(const std::filesystem::path& path) {
  return Writer::New(path);
}

// Handed a batch of row texts (at most the batch limit, or one larger row alone).
using RowsFunc = std::function<Status(std::span<const std::string> rows)>;

class Reader {
 public:
  struct Entry {
    uint64_t index = 0;              // in the central directory
    uint64_t uncompressed_size = 0;  // as the central directory (or its Zip64 extra) states it
    uint64_t compressed_size = 0;
    uint64_t local_offset = 0;       // of its local header
    uint16_t method = 0;
    uint16_t flags = 0;
  };

  // Reads the entry index and the manifest and checks its structure (all of it quick). The rest
  // of the checks are CheckArchive's (checks.h: the dry run, then CheckObjects); OpenArchive
  // there does both. Rows and Object answer only once CheckObjects has passed. A failure is
  // BACKUP_INVALID.
  static Expected<std::unique_ptr<Reader>> OpenManifest(const std::filesystem::path& path);
  // The last check: each object entry's name, key and size against the manifest, and with
  // verify_data its bytes read through, which checks their length and CRC-32 (two entries at a
  // time, on this thread and one more, which takes this thread's priority); the failure is the
  // first in the manifest's order. Stops with the context's error once ctx ends.
  Status CheckObjects(const Context& ctx, bool verify_data);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Manifest& manifest() const { return manifest_; }
  // Streams one table entry's rows to fn; limit <= 0 means kRowBatchBytes.
  Status Rows(std::string_view kind, std::string_view id, std::string_view table, int64_t limit,
              const RowsFunc& fn);
  // The decompressed bytes of an object entry; its length and CRC-32 are checked at its end.
  Expected<std::unique_ptr<ByteStream>> Object(std::string_view key, std::string_view entry,
                                               int64_t size, std::string_view content_type);
  void Close();

  // For the checks: the entry index and an entry's stream (BACKUP_INVALID "... is missing" is
  // the caller's).
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
  Expected<std::unique_ptr<ByteStream>> OpenEntry(std::string_view name);

 private:
  Reader() = default;
  Status readLayout(const std::filesystem::path& path, uint64_t count);
  void* zip_ = nullptr;  // zip_t of libzip, read-only
  int fd_ = -1;          // the same file, for the local headers libzip does not compare
  bool checked_ = false;  // CheckObjects passed
  Manifest manifest_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace plumtide::backup
