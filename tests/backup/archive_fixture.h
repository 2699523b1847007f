// Archives built in code for the archive and check tests: a small valid manifest, archives
// written through the real Writer, and raw zip files with any entries (repeated names, wrong
// CRCs) for the cases the Writer never makes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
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

// A fresh folder under the test temporary folder, removed by the caller's fixture.
std::filesystem::path TempDir();

}  // namespace plumtide::backup::testing
