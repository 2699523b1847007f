// Archives built in code for the archive and check tests: a small valid manifest, archives
// written through the real Writer, and raw zip files with any entries (repeated names, wrong
// CRCs) for the cases the Writer never makes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/records.h"

namespace plumtide::backup::testing {

// A butler with the table "state" (k TEXT PRIMARY KEY, v) and a channel with "__kv"; no rows.
Manifest MinimalManifest();

// Adds an object with its schema; rows counts start at 0.
DOManifest& AddObject(Manifest& m, std::string kind, std::string id, std::vector<TableSchema> tables,
                      std::vector<std::string> indexes = {});

// The entries of an archive, by name, in order; the manifest is one of them.
struct RawEntry {
  std::string name;
  std::string data;
  bool bad_crc = false;
};

// The entries of an archive holding the manifest (row counts set from `rows`), the table rows
// ("kind/id/table" keys as TableEntry names) and the objects (data by entry name).
std::vector<RawEntry> Entries(Manifest m, const std::map<std::string, std::vector<std::string>>& rows,
                              const std::map<std::string, std::string>& objects = {});
// A zip file with exactly these entries (deflated, or stored with a wrong CRC when bad_crc).
void WriteRawZip(const std::filesystem::path& path, const std::vector<RawEntry>& entries);

// An entry of a zip file built byte by byte, the way other zip writers may lay it out: every
// local and central header carries a Zip64 extra field with the sizes (and the offset), the
// classic fields hold 0xFFFFFFFF, and the archive ends with the Zip64 end record and locator.
struct Zip64Entry {
  std::string name;
  std::string data;            // the bytes the entry holds
  uint64_t zero_bytes = 0;     // instead of data: this many zero bytes, stored as a hole in the file
  uint16_t method = 8;         // 0 stored, 8 Deflate; any other: `data` is written as it is
  std::optional<std::string> body;      // the entry's bytes in the file, when not `data` as its method writes it
  std::optional<uint64_t> stated_size;  // the header's uncompressed size, when not the true one
  std::optional<uint32_t> stated_crc;   // the header's CRC-32, when not the true one
};
void WriteZip64(const std::filesystem::path& path, const std::vector<Zip64Entry>& entries);
Zip64Entry AsZip64(const RawEntry& e);
// The bytes as one raw Deflate stream (zlib, fastest level), as a Zip64Entry of method 8 holds them.
std::string RawDeflate(std::string_view data);

// A fresh folder under the test temporary folder, removed by the caller's fixture.
std::filesystem::path TempDir();

}  // namespace plumtide::backup::testing
