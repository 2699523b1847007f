#include "backup/archive_fixture.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <stdexcept>

#include <zlib.h>

#include "backup/names.h"
#include "base/encoding.h"

namespace plumtide::backup::testing {

Manifest MinimalManifest() {
  Manifest m;
  m.exportedAt = "2026-12-16T04:00:00.5Z";
  m.release = "1.2.3";
  m.versionId = "v-1";
  m.workerName = "plumtide-bot";
  AddObject(m, "butler", "", {{"state", "CREATE TABLE state (k TEXT PRIMARY KEY, v TEXT)", false}});
  AddObject(m, "channel", "", {{"__kv", "", false}});
  return m;
}

DOManifest& AddObject(Manifest& m, std::string kind, std::string id, std::vector<TableSchema> tables,
                      std::vector<std::string> indexes) {
  DOManifest d;
  d.kind = std::move(kind);
  d.id = std::move(id);
  d.schema.tables = std::move(tables);
  d.schema.indexes = std::move(indexes);
  for (const TableSchema& t : d.schema.tables) d.rows[t.name] = 0;
  m.durableObjects.push_back(std::move(d));
  return m.durableObjects.back();
}

std::vector<RawEntry> Entries(Manifest m, const std::map<std::string, std::vector<std::string>>& rows,
                              const std::map<std::string, std::string>& objects) {
  std::vector<RawEntry> out;
  for (DOManifest& d : m.durableObjects) {
    for (const TableSchema& t : d.schema.tables) {
      std::string name = TableEntry(d.kind, d.id, t.name);
      std::string data;
      if (auto it = rows.find(name); it != rows.end()) {
        for (const std::string& r : it->second) data += r + "\n";
        d.rows[t.name] = static_cast<int64_t>(it->second.size());
      }
      out.push_back({name, data});
    }
  }
  for (const auto& [entry, data] : objects) out.push_back({entry, data});
  out.push_back({"manifest.json", *EncodeManifest(m)});
  return out;
}

void WriteRawZip(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) throw std::runtime_error("cannot create " + path.string());
  for (const RawEntry& e : entries) {
    zip_fileinfo info{};
    if (e.bad_crc) {
      zipOpenNewFileInZip2_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, 0);
      zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size()));
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
      zipCloseFileInZipRaw64(z, e.data.size(), crc ^ 1);
    } else {
      zipOpenNewFileInZip64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1);
      size_t done = 0;
      while (done < e.data.size()) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(e.data.size() - done, 1 << 26));
        zipWriteInFileInZip(z, e.data.data() + done, n);
        done += n;
      }
      zipCloseFileInZip(z);
    }
  }
  zipClose(z, nullptr);
}

std::filesystem::path TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                              ("plumtide-backup-" + encoding::RandomHex(6));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace plumtide::backup::testing
