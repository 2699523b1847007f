#include "backup/archive_fixture.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <cstdio>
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

std::string RawDeflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

void Put16(std::string& out, uint64_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The CRC-32 of n zero bytes, joined from the CRC of one block of zeros.
uint32_t ZerosCRC(uint64_t n) {
  static const std::string block(1 << 20, '\0');
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  uLong crc = 0;
  for (; n >= block.size(); n -= block.size()) crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
  uLong rest = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
  return static_cast<uint32_t>(crc32_combine(crc, rest, static_cast<z_off_t>(n)));
}

}  // namespace

Zip64Entry AsZip64(const RawEntry& e) {
  Zip64Entry z{e.name, e.data};
  if (e.bad_crc) {
    z.stated_crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) ^ 1);
  }
  return z;
}

void WriteZip64(const std::filesystem::path& path, const std::vector<Zip64Entry>& entries) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  std::string central;
  uint64_t offset = 0;
  auto put = [&](const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) throw std::runtime_error("write");
    offset += bytes.size();
  };
  for (const Zip64Entry& e : entries) {
    const bool zeros = e.zero_bytes > 0;
    const uint16_t method = zeros ? 0 : e.method;
    std::string body = zeros ? "" : e.body ? *e.body : method == 8 ? RawDeflate(e.data) : e.data;
    const uint64_t size = e.stated_size.value_or(zeros ? e.zero_bytes : e.data.size());
    const uint64_t stored = zeros ? e.zero_bytes : body.size();
    const uint32_t crc = e.stated_crc.value_or(
        zeros ? ZerosCRC(e.zero_bytes)
              : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                            static_cast<uInt>(e.data.size()))));
    const uint64_t local_at = offset;
    std::string local;
    Put32(local, 0x04034b50);
    Put16(local, 45);
    Put16(local, 1u << 11);
    Put16(local, method);
    Put32(local, 0);  // no modification time
    Put32(local, crc);
    Put32(local, 0xffffffff);
    Put32(local, 0xffffffff);
    Put16(local, e.name.size());
    Put16(local, 20);
    local += e.name;
    Put16(local, 1);
    Put16(local, 16);
    Put64(local, size);
    Put64(local, stored);
    put(local);
    put(body);
    if (zeros) {
      if (fseeko(f, static_cast<off_t>(e.zero_bytes), SEEK_CUR) != 0) throw std::runtime_error("seek");
      offset += e.zero_bytes;
    }
    Put32(central, 0x02014b50);
    Put16(central, (3u << 8) | 45);
    Put16(central, 45);
    Put16(central, 1u << 11);
    Put16(central, method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, 0xffffffff);
    Put32(central, 0xffffffff);
    Put16(central, e.name.size());
    Put16(central, 28);
    Put16(central, 0);  // no comment
    Put16(central, 0);  // disk
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, 0xffffffff);
    central += e.name;
    Put16(central, 1);
    Put16(central, 24);
    Put64(central, size);
    Put64(central, stored);
    Put64(central, local_at);
  }
  const uint64_t central_at = offset;
  put(central);
  const uint64_t end_at = offset;
  std::string end;
  Put32(end, 0x06064b50);
  Put64(end, 44);
  Put16(end, 45);
  Put16(end, 45);
  Put32(end, 0);
  Put32(end, 0);
  Put64(end, entries.size());
  Put64(end, entries.size());
  Put64(end, central.size());
  Put64(end, central_at);
  Put32(end, 0x07064b50);
  Put32(end, 0);
  Put64(end, end_at);
  Put32(end, 1);
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, 0xffff);
  Put16(end, 0xffff);
  Put32(end, 0xffffffff);
  Put32(end, 0xffffffff);
  Put16(end, 0);
  put(end);
  if (std::fclose(f) != 0) throw std::runtime_error("close " + path.string());
}

std::filesystem::path TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                              ("plumtide-backup-" + encoding::RandomHex(6));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace plumtide::backup::testing
