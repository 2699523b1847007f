#include <minizip/unzip.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/lines.h"
#include "backup/names.h"
#include "base/json.h"

namespace plumtide::backup {

namespace fs = std::filesystem;

namespace {

std::string UnzipMessage(int rc) {
  switch (rc) {
    case UNZ_CRCERROR: return "zip: checksum error";
    case UNZ_BADZIPFILE: return "zip: not a valid zip file";
    case UNZ_ERRNO: return "zip: read error";
    case UNZ_PARAMERROR: return "zip: unsupported entry";
    case UNZ_INTERNALERROR: return "zip: internal error";
    case Z_DATA_ERROR: return "flate: corrupt input";
    case Z_MEM_ERROR: return "flate: out of memory";
    default: return fmt::format("zip: error {}", rc);
  }
}

// The current entry of an unzip handle as a stream; reads stop at the entry's declared size and
// closing after the whole entry was read checks its CRC-32.
class EntryStream final : public ByteStream {
 public:
  explicit EntryStream(unzFile zip) : zip_(zip) {}
  ~EntryStream() override { (void)Close(); }
  Expected<size_t> Read(char* buffer, size_t n) override {
    if (!zip_) return Fail("zip: entry is closed");
    int got = unzReadCurrentFile(zip_, buffer, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
    if (got < 0) return Fail(UnzipMessage(got));
    if (got == 0) {
      // The end: the CRC-32 and length are checked here, not only at Close.
      int rc = unzCloseCurrentFile(zip_);
      zip_ = nullptr;
      if (rc != UNZ_OK) return Fail(UnzipMessage(rc));
    }
    return static_cast<size_t>(got);
  }
  Status Close() override {
    if (!zip_) return Ok();
    int rc = unzCloseCurrentFile(zip_);
    zip_ = nullptr;
    if (rc != UNZ_OK) return Fail(UnzipMessage(rc));
    return Ok();
  }

 private:
  unzFile zip_;
};

const RE2& ObjectEntryPattern() {
  static const RE2 re(R"(^r2/[0-9]{6}$)");
  return re;
}

Status ReadAll(ByteStream& s) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto got = s.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return Ok();
  }
}

}  // namespace

Reader::~Reader() { Close(); }

void Reader::Close() {
  if (zip_) unzClose(static_cast<unzFile>(zip_));
  zip_ = nullptr;
}

Expected<std::unique_ptr<ByteStream>> Reader::OpenEntry(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return Fail(Invalid(fmt::format("entry {} is missing", name)));
  unzFile z = static_cast<unzFile>(zip_);
  unz64_file_pos pos{it->second.pos_in_central_dir, it->second.num_of_file};
  int rc = unzGoToFilePos64(z, &pos);
  if (rc == UNZ_OK) rc = unzOpenCurrentFile(z);
  if (rc != UNZ_OK) return Fail(Invalid(UnzipMessage(rc)));
  return std::unique_ptr<ByteStream>(new EntryStream(z));
}

Expected<std::unique_ptr<Reader>> Reader::Open(const Context& ctx, const fs::path& path) {
  std::unique_ptr<Reader> r(new Reader());
  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return Fail(Invalid(fmt::format("open archive: open {}: {}", path.string(), std::strerror(errno))));
  }
  unzFile z = unzOpen64(path.c_str());
  if (!z) return Fail(Invalid("open archive: zip: not a valid zip file"));
  r->zip_ = z;

  // 2. The entry index.
  for (int rc = unzGoToFirstFile(z); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(z)) {
    if (rc != UNZ_OK) return Fail(Invalid("open archive: " + UnzipMessage(rc)));
    unz_file_info64 info{};
    char name[65536];
    rc = unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return Fail(Invalid("open archive: " + UnzipMessage(rc)));
    unz64_file_pos pos{};
    unzGetFilePos64(z, &pos);
    std::string entry(name, strnlen(name, info.size_filename));
    Entry e{pos.pos_in_zip_directory, pos.num_of_file, info.uncompressed_size};
    if (!r->entries_.emplace(entry, e).second) {
      return Fail(Invalid(fmt::format("duplicate zip entry {}", entry)));
    }
  }

  // 3-6. The manifest.
  auto manifest_entry = r->entries_.find(kManifestEntry);
  if (manifest_entry == r->entries_.end()) return Fail(Invalid("manifest.json is missing"));
  std::string text;
  {
    auto too_large = [] {
      return Invalid(fmt::format("read manifest: manifest is larger than {} bytes", kMaxManifestBytes));
    };
    if (manifest_entry->second.uncompressed_size > kMaxManifestBytes) return Fail(too_large());
    auto stream = r->OpenEntry(kManifestEntry);
    if (!stream) return Fail(Invalid("read manifest: " + MessageOf(stream.error())));
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto got = (*stream)->Read(buf.data(), buf.size());
      if (!got) return Fail(Invalid("read manifest: " + MessageOf(got.error())));
      if (*got == 0) break;
      text.append(buf.data(), *got);
      if (text.size() > kMaxManifestBytes) return Fail(too_large());
    }
  }
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Invalid("decode manifest: " + parsed.error().Text()));
  Manifest m;
  if (Status s = ReadManifest(*parsed, m); !s) return Fail(Invalid("decode manifest: " + s.error().Text()));
  if (m.format != 1) return Fail(Invalid(fmt::format("unsupported format {}", m.format)));

  // 7-8. Structure, then the dry run of every object.
  if (Status s = validateManifestStructure(m); !s) return Fail(Invalid(s.error().Text()));
  for (const DOManifest& d : m.durableObjects) {
    if (Status s = preflightObject(ctx, d, *r); !s) {
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(Invalid(fmt::format("{} {}: {}", d.kind, d.id, MessageOf(s.error()))));
    }
  }

  // 9. The objects.
  std::set<std::string> entries_seen;
  std::set<std::string> keys_seen;
  for (const R2Item& item : m.r2.objects) {
    if (!RE2::FullMatch(item.entry, ObjectEntryPattern())) {
      return Fail(Invalid(fmt::format("object entry {} is invalid", item.entry)));
    }
    if (item.key.empty()) return Fail(Invalid(fmt::format("object entry {} has an empty key", item.entry)));
    if (!entries_seen.insert(item.entry).second) {
      return Fail(Invalid(fmt::format("object entry {} is duplicated", item.entry)));
    }
    if (!keys_seen.insert(item.key).second) {
      return Fail(Invalid(fmt::format("object key {} is duplicated", item.key)));
    }
    auto it = r->entries_.find(item.entry);
    if (it == r->entries_.end()) return Fail(Invalid(fmt::format("object entry {} is missing", item.entry)));
    if (item.size < 0 || static_cast<uint64_t>(item.size) != it->second.uncompressed_size) {
      return Fail(Invalid(fmt::format("object entry {} has {} bytes, manifest says {}", item.entry,
                                      it->second.uncompressed_size, item.size)));
    }
    auto stream = r->OpenEntry(item.entry);
    if (!stream) {
      return Fail(Invalid(fmt::format("open object entry {}: {}", item.entry, MessageOf(stream.error()))));
    }
    Status verified = ReadAll(**stream);
    if (verified) verified = (*stream)->Close();
    if (!verified) {
      return Fail(Invalid(fmt::format("verify object entry {}: {}", item.entry, MessageOf(verified.error()))));
    }
    if (Error e = ctx.Err()) return Fail(e);
  }
  r->manifest_ = std::move(m);
  return r;
}

Status Reader::Rows(std::string_view kind, std::string_view id, std::string_view table, int64_t limit,
                    const RowsFunc& fn) {
  const size_t cap = limit <= 0 ? kRowBatchBytes : static_cast<size_t>(limit);
  std::string name = TableEntry(kind, id, table);
  if (!entries_.contains(name)) return Fail(Invalid(fmt::format("table entry {} is missing", name)));
  auto stream = OpenEntry(name);
  if (!stream) return Fail(Invalid(fmt::format("open table entry {}: {}", name, MessageOf(stream.error()))));
  LineReader lines(**stream);
  std::vector<std::string> batch;
  size_t bytes = 0;
  for (;;) {
    auto line = lines.Next();
    if (!line) return Fail(Invalid(fmt::format("read table entry {}: {}", name, MessageOf(line.error()))));
    if (!*line) break;
    std::string_view l = **line;
    if (l.empty()) return Fail(Invalid(fmt::format("table entry {} contains a blank line", name)));
    if (!json::Parse(l)) return Fail(Invalid(fmt::format("table entry {} contains invalid JSON", name)));
    if (!batch.empty() && bytes + l.size() > cap) {
      if (Status s = fn(batch); !s) return s;
      batch.clear();
      bytes = 0;
    }
    batch.emplace_back(l);
    bytes += l.size();
  }
  if (Status s = (*stream)->Close(); !s) {
    return Fail(Invalid(fmt::format("read table entry {}: {}", name, MessageOf(s.error()))));
  }
  if (!batch.empty()) return fn(batch);
  return Ok();
}

Expected<std::unique_ptr<ByteStream>> Reader::Object(std::string_view, std::string_view entry, int64_t,
                                                     std::string_view) {
  if (!entries_.contains(entry)) return Fail(Invalid(fmt::format("object entry {} is missing", entry)));
  auto stream = OpenEntry(entry);
  if (!stream) return Fail(Invalid(fmt::format("open object entry {}: {}", entry, MessageOf(stream.error()))));
  return stream;
}

Expected<Manifest> Inspect(const Context& ctx, const fs::path& path) {
  auto r = Reader::Open(ctx, path);
  if (!r) return Fail(r.error());
  Manifest m = (*r)->manifest();
  (*r)->Close();
  return m;
}

}  // namespace plumtide::backup
