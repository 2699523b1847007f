// The archive reader over libzip, which takes sizes and offsets from the Zip64 extra fields and
// the Zip64 end records, so archives past 4 GiB and archives of other writers that put every size
// in Zip64 extras open like any other. Only stored and Deflate entries are read, their data
// straight from the file (inflated by ISA-L); an entry's length and CRC-32 are checked against its
// header when its last byte has been read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/lines.h"
#include "backup/names.h"
#include "backup/operations.h"
#include "backup/zip_layout.h"
#include "base/json.h"

namespace plumtide::backup {

namespace fs = std::filesystem;

namespace {

std::string ZipMessage(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = fmt::format("zip: {}", zip_error_strerror(&e));
  zip_error_fini(&e);
  return text;
}
std::string ZipMessage(zip_error_t* e) { return fmt::format("zip: {}", zip_error_strerror(e)); }

// libzip's own words for what went wrong, so that a damaged entry is named as it always was.
std::string ZipMessage(int code, int system_code) {
  zip_error_t e;
  zip_error_init(&e);
  zip_error_set(&e, code, system_code);
  std::string text = ZipMessage(&e);
  zip_error_fini(&e);
  return text;
}

// Where an entry's data lies and what its central record states of it.
struct EntryData {
  uint64_t offset = 0;      // in the file
  uint64_t compressed = 0;  // bytes of data in the file
  uint64_t size = 0;        // bytes it holds
  std::optional<uint32_t> crc;
  bool deflated = false;    // else stored
};

// One entry as a stream, read from the file with pread (so that streams of one reader may run on
// different threads): stored data as it is, Deflate data through ISA-L's inflater, the CRC-32
// taken as the bytes come out. The entry ends where its Deflate data ends, or where its data in
// the file runs out (trailing bytes past the Deflate end are never read). There, in libzip's
// order and words, the CRC-32 is compared with the central record's ("CRC error"), then a stored
// entry's length ("Zip archive inconsistent"), then any entry's ("entry has ... bytes"); an entry
// without data ends at once and is held to its length alone. A length past the header's fails
// the read that passes it.
class EntryStream final : public ByteStream {
 public:
  EntryStream(int fd, const EntryData& data) : fd_(fd), data_(data), at_(data.offset), left_(data.compressed) {
    if (data_.deflated && data_.compressed > 0) {
      inflate_ = std::make_unique<inflate_state>();
      isal_inflate_init(inflate_.get());
      in_.resize(static_cast<size_t>(std::min<uint64_t>(data_.compressed, kInputBytes)));
    }
  }
  ~EntryStream() override { (void)Close(); }
  Expected<size_t> Read(char* buffer, size_t n) override {
    if (!open_) return Fail("zip: entry is closed");
    if (failed_) return Fail(*failed_);
    const size_t want = std::min<size_t>(n, 1u << 30);
    size_t got = 0;
    while (got < want && !ended_) {
      if (auto step = inflate_ ? inflateInto(buffer + got, want - got) : readInto(buffer + got, want - got); !step) {
        failed_ = MessageOf(step.error());
        return Fail(*failed_);
      } else {
        got += *step;
      }
    }
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buffer), got);
    read_ += got;
    if (got == 0 && data_.compressed > 0) {
      if (data_.crc && crc_ != *data_.crc) failed_ = ZipMessage(ZIP_ER_CRC, 0);
      else if (!data_.deflated && read_ != data_.size) failed_ = ZipMessage(ZIP_ER_INCONS, 0);
      if (failed_) return Fail(*failed_);
    }
    if (read_ > data_.size || (got == 0 && read_ != data_.size)) {
      failed_ = fmt::format("zip: entry has {} bytes or more, its header says {}", read_, data_.size);
      return Fail(*failed_);
    }
    if (got == 0) {
      if (Status s = Close(); !s) return Fail(s.error());
    }
    return got;
  }
  // The failure a read met, once, as libzip's close gave it.
  Status Close() override {
    if (!open_) return Ok();
    open_ = false;
    inflate_.reset();
    in_ = {};
    if (failed_) return Fail(*failed_);
    return Ok();
  }

 private:
  static constexpr uint64_t kInputBytes = 256 << 10;

  // Up to n bytes of the file at at_, within the entry's data; 0 once it is all read.
  Expected<size_t> pread(char* to, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return size_t{0};
    for (;;) {
      const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(ZipMessage(ZIP_ER_READ, errno));
      if (got == 0) return Fail(ZipMessage(ZIP_ER_EOF, 0));
      at_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }
  Expected<size_t> readInto(char* to, size_t n) {
    auto got = pread(to, n);
    if (got && *got == 0) ended_ = true;
    return got;
  }
  Expected<size_t> inflateInto(char* to, size_t n) {
    inflate_state& z = *inflate_;
    if (z.avail_in == 0 && left_ > 0) {
      auto got = pread(in_.data(), in_.size());
      if (!got) return Fail(got.error());
      z.next_in = reinterpret_cast<uint8_t*>(in_.data());
      z.avail_in = static_cast<uint32_t>(*got);
    }
    const uint32_t in_before = z.avail_in;
    z.next_out = reinterpret_cast<uint8_t*>(to);
    z.avail_out = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    const uint32_t out_before = z.avail_out;
    if (isal_inflate(&z) < 0) return Fail(ZipMessage(ZIP_ER_ZLIB, Z_DATA_ERROR));
    const size_t produced = out_before - z.avail_out;
    // The end of the Deflate data, or no step further with all of the entry's data taken in.
    if (z.block_state == ISAL_BLOCK_FINISH ||
        (produced == 0 && z.avail_in == in_before && (left_ == 0 || z.avail_in > 0))) {
      ended_ = true;
    }
    return produced;
  }

  int fd_;
  EntryData data_;
  uint64_t at_;    // where the data not yet read begins in the file
  uint64_t left_;  // bytes of data not yet read from the file
  std::unique_ptr<inflate_state> inflate_;  // Deflate data only
  std::vector<char> in_;
  uint32_t crc_ = 0;
  uint64_t read_ = 0;
  bool ended_ = false;
  bool open_ = true;
  std::optional<std::string> failed_;
};

const RE2& ObjectEntryPattern() {
  static const RE2 re(R"(^r2/[0-9]{6}$)");
  return re;
}

// The check reads object entries through on this many threads at once, in reads of this size.
constexpr size_t kVerifyThreads = 2;
constexpr size_t kVerifyReadBytes = 64 << 10;

}  // namespace

Reader::~Reader() { Close(); }

void Reader::Close() {
  if (zip_) zip_discard(static_cast<zip_t*>(zip_));
  zip_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<std::unique_ptr<ByteStream>> Reader::OpenEntry(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return Fail(Invalid(fmt::format("entry {} is missing", name)));
  zip_t* z = static_cast<zip_t*>(zip_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, it->second.index, 0, &st) != 0) return Fail(Invalid(ZipMessage(zip_get_error(z))));
  if ((st.valid & ZIP_STAT_COMP_METHOD) &&
      st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return Fail(Invalid(fmt::format("zip: compression method {} is not supported", st.comp_method)));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return Fail(Invalid("zip: encrypted entries are not supported"));
  }
  const Entry& e = it->second;
  CentralRecord record{it->first, e.local_offset, e.compressed_size, e.uncompressed_size, e.method, e.flags};
  if (Status s = CheckLocalHeader(fd_, record); !s) return Fail(Invalid(s.error().Text()));
  auto range = EntryBytes(fd_, record);
  if (!range) return Fail(Invalid(range.error().Text()));
  EntryData data{range->data, e.compressed_size, e.uncompressed_size, std::nullopt, e.method == ZIP_CM_DEFLATE};
  if (st.valid & ZIP_STAT_CRC) data.crc = st.crc;
  return std::unique_ptr<ByteStream>(new EntryStream(fd_, data));
}

// Where each entry lies, from the central directory read apart from libzip (one record for each of
// its entries, in its order, with the same names), and no two entries sharing a byte: the writer
// never makes such an archive, and one whose entries all point at the same data would make
// every check and the restore read that data once per entry.
Status Reader::readLayout(const fs::path& path, uint64_t count) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return Fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  std::vector<Entry*> by_index(count, nullptr);
  for (auto& [name, e] : entries_) by_index[e.index] = &e;
  struct Span {
    EntryRange range;
    const std::string* name;
  };
  std::vector<Span> spans;
  spans.reserve(count);
  uint64_t at = 0;
  auto data_end = ReadCentralDirectory(fd_, static_cast<uint64_t>(st.st_size), [&](const CentralRecord& c) -> Status {
    if (at >= count) return Fail("zip: the central directory holds more entries than it states");
    Entry* e = by_index[at++];
    // libzip reads a NUL in a name as a space; the manifest's check names a table that holds one.
    std::string as_read(c.name);
    std::replace(as_read.begin(), as_read.end(), '\0', ' ');
    auto it = entries_.find(as_read);
    if (!e || it == entries_.end() || &it->second != e || e->uncompressed_size != c.uncompressed_size) {
      return Fail("zip: the central directory does not read the same twice");
    }
    e->compressed_size = c.compressed_size;
    e->local_offset = c.local_offset;
    e->method = c.method;
    e->flags = c.flags;
    auto range = EntryBytes(fd_, c);
    if (!range) return Fail(fmt::format("entry {}: {}", it->first, MessageOf(range.error())));
    spans.push_back({*range, &it->first});
    return Ok();
  });
  if (!data_end) return Fail(data_end.error());
  if (at != count) return Fail("zip: the central directory holds fewer entries than it states");
  // In the central directory's order where entries begin at the same place.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.range.begin < b.range.begin; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].range.end > *data_end) return Fail(fmt::format("zip: entry {} lies outside the file", *spans[i].name));
    if (i > 0 && spans[i].range.begin < spans[i - 1].range.end) {
      return Fail(fmt::format("zip: entries {} and {} overlap", *spans[i - 1].name, *spans[i].name));
    }
  }
  return Ok();
}

Expected<std::unique_ptr<Reader>> Reader::OpenManifest(const fs::path& path) {
  std::unique_ptr<Reader> r(new Reader());
  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return Fail(Invalid(fmt::format("open archive: open {}: {}", path.string(), std::strerror(errno))));
  }
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return Fail(Invalid("open archive: " + ZipMessage(code)));
  r->zip_ = z;

  // 2. The entry index.
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      return Fail(Invalid("open archive: " + ZipMessage(zip_get_error(z))));
    }
    Entry e{static_cast<uint64_t>(i), st.size};
    if (!r->entries_.emplace(st.name, e).second) {
      return Fail(Invalid(fmt::format("duplicate zip entry {}", st.name)));
    }
  }
  if (Status s = r->readLayout(path, static_cast<uint64_t>(count)); !s) return Fail(Invalid("open archive: " + s.error().Text()));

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

  // 7. Structure.
  if (Status s = validateManifestStructure(m); !s) return Fail(Invalid(s.error().Text()));
  r->manifest_ = std::move(m);
  return r;
}

Status Reader::CheckObjects(const Context& ctx, bool verify_data) {
  const Manifest& m = manifest_;
  // 9. The objects: what the manifest says of each, in order, up to the first that fails.
  std::set<std::string> entries_seen;
  std::set<std::string> keys_seen;
  const size_t count = m.r2.objects.size();
  size_t listed = 0;  // the objects before the first whose listing fails
  Status listing = Ok();
  for (; listed < count; ++listed) {
    const R2Item& item = m.r2.objects[listed];
    listing = [&]() -> Status {
      if (!RE2::FullMatch(item.entry, ObjectEntryPattern())) {
        return Fail(Invalid(fmt::format("object entry {} is invalid", item.entry)));
      }
      if (item.key.empty()) return Fail(Invalid(fmt::format("object entry {} has an empty key", item.entry)));
      // What the bot would refuse half-way through a restore is refused here.
      if (item.key.size() > kMaxObjectKeyBytes) {
        return Fail(
            Invalid(fmt::format("object entry {} has a key longer than {} bytes", item.entry, kMaxObjectKeyBytes)));
      }
      if (item.size > kMaxArchivedObjectBytes) {
        return Fail(Invalid(fmt::format("object entry {} has {} bytes, more than the {} a restore takes", item.entry,
                                        item.size, kMaxArchivedObjectBytes)));
      }
      if (!entries_seen.insert(item.entry).second) {
        return Fail(Invalid(fmt::format("object entry {} is duplicated", item.entry)));
      }
      if (!keys_seen.insert(item.key).second) {
        return Fail(Invalid(fmt::format("object key {} is duplicated", item.key)));
      }
      auto it = entries_.find(item.entry);
      if (it == entries_.end()) return Fail(Invalid(fmt::format("object entry {} is missing", item.entry)));
      if (item.size < 0 || static_cast<uint64_t>(item.size) != it->second.uncompressed_size) {
        return Fail(Invalid(fmt::format("object entry {} has {} bytes, manifest says {}", item.entry,
                                        it->second.uncompressed_size, item.size)));
      }
      return Ok();
    }();
    if (!listing) break;
  }

  // Then each listed object's entry opened and, with verify_data, read through, on a few threads
  // at once (each entry is inflated on one): the verdict is the first failure in manifest order,
  // as one thread going through them in order would give it, the listing's last.
  std::mutex mu;  // guards OpenEntry (libzip's archive), next and failure
  std::atomic<size_t> first_failed = listed;  // the first object whose entry failed, or `listed`
  Status failure = Ok();
  size_t next = 0;
  auto work = [&] {
    std::vector<char> buf;
    for (;;) {
      std::unique_ptr<ByteStream> stream;
      size_t at = 0;
      {
        std::lock_guard lock(mu);
        if (next >= first_failed || ctx.Err()) return;
        at = next++;
        const R2Item& item = m.r2.objects[at];
        auto opened = OpenEntry(item.entry);
        if (!opened) {
          first_failed = at;
          failure = Fail(Invalid(fmt::format("open object entry {}: {}", item.entry, MessageOf(opened.error()))));
          return;
        }
        stream = std::move(*opened);
      }
      Status verified = Ok();
      if (verify_data) {
        buf.resize(kVerifyReadBytes);
        for (;;) {
          auto got = stream->Read(buf.data(), buf.size());
          if (!got) verified = Fail(got.error());
          if (!got || *got == 0) break;
          if (first_failed.load() < at || ctx.Err()) return;  // the verdict is another's
        }
      }
      if (verified) verified = stream->Close();
      if (!verified) {
        std::lock_guard lock(mu);
        if (at < first_failed) {
          first_failed = at;
          failure = Fail(Invalid(fmt::format("verify object entry {}: {}", m.r2.objects[at].entry,
                                             MessageOf(verified.error()))));
        }
        return;
      }
    }
  };
  {
    std::vector<std::thread> helpers;
    const size_t threads = verify_data ? std::min<size_t>(kVerifyThreads, listed) : 1;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
  }
  // An end of ctx leaves objects before a failure unread: no verdict then.
  if (Error e = ctx.Err()) return Fail(e);
  if (!failure) return failure;
  if (!listing) return listing;
  checked_ = true;
  return Ok();
}

Status Reader::Rows(std::string_view kind, std::string_view id, std::string_view table, int64_t limit,
                    const RowsFunc& fn) {
  if (!checked_) return Fail(NewError("backup: the archive's contents are not checked yet"));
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
  if (!checked_) return Fail(NewError("backup: the archive's contents are not checked yet"));
  if (!entries_.contains(entry)) return Fail(Invalid(fmt::format("object entry {} is missing", entry)));
  auto stream = OpenEntry(entry);
  if (!stream) return Fail(Invalid(fmt::format("open object entry {}: {}", entry, MessageOf(stream.error()))));
  return stream;
}

}  // namespace plumtide::backup
