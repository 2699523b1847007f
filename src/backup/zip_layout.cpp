#include "backup/zip_layout.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace plumtide::backup {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint32_t kSized32 = 0xFFFFFFFF;  // the size or offset is in the Zip64 extra

constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kEndBytes = 22;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kZip64EndBytes = 56;

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }
uint64_t U64(std::string_view b, size_t at) { return U32(b, at) | static_cast<uint64_t>(U32(b, at + 4)) << 32; }

// Exactly n bytes at offset, or a message.
Status ReadAt(int fd, uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(fmt::format("zip: read: {}", std::strerror(errno)));
    if (r == 0) return Fail("zip: the file ends inside a header");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// The file read forward through a buffer, for the central directory's many small records.
class Cursor {
 public:
  Cursor(int fd, uint64_t at, uint64_t end) : fd_(fd), at_(at), end_(end) {}
  // The next n bytes (valid until the next call), or a message when they pass the end.
  Expected<std::string_view> Take(size_t n) {
    if (n > end_ - at_) return Fail("zip: a central directory record runs past the central directory");
    if (at_ < buf_at_ || at_ + n > buf_at_ + buf_.size()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(n, kBlock), end_ - at_));
      if (Status s = ReadAt(fd_, at_, want, buf_); !s) return Fail(s.error());
      buf_at_ = at_;
    }
    std::string_view out(buf_.data() + (at_ - buf_at_), n);
    at_ += n;
    return out;
  }
  uint64_t at() const { return at_; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  int fd_;
  uint64_t at_;
  uint64_t end_;
  std::string buf_;
  uint64_t buf_at_ = 0;
};

// The Zip64 extra among the extra fields, if any.
std::optional<std::string_view> Zip64Extra(std::string_view extra) {
  size_t at = 0;
  while (extra.size() - at >= 4) {
    const uint16_t id = U16(extra, at);
    const uint16_t len = U16(extra, at + 2);
    if (len > extra.size() - at - 4) return std::nullopt;
    if (id == kZip64ExtraId) return extra.substr(at + 4, len);
    at += 4 + len;
  }
  return std::nullopt;
}

struct Local {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t compressed32 = 0;
  uint32_t uncompressed32 = 0;
  std::string name;
  std::string extra;
};

Expected<Local> ReadLocal(int fd, uint64_t offset, uint32_t* signature = nullptr) {
  std::string head;
  if (Status s = ReadAt(fd, offset, kLocalHeaderBytes, head); !s) return Fail(s.error());
  if (signature) *signature = U32(head, 0);
  Local l;
  l.flags = U16(head, 6);
  l.method = U16(head, 8);
  l.compressed32 = U32(head, 18);
  l.uncompressed32 = U32(head, 22);
  const uint16_t name_len = U16(head, 26);
  const uint16_t extra_len = U16(head, 28);
  std::string rest;
  if (Status s = ReadAt(fd, offset + kLocalHeaderBytes, name_len + extra_len, rest); !s) return Fail(s.error());
  l.name = rest.substr(0, name_len);
  l.extra = rest.substr(name_len);
  return l;
}

// The central directory an end record (its 22 bytes, at end_offset) names, through the Zip64 end
// record where a locator stands before it.
struct Directory {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};
Expected<Directory> DirectoryOf(int fd, uint64_t file_size, uint64_t end_offset, std::string_view end) {
  Directory d{U16(end, 10), U32(end, 12), U32(end, 16)};
  if (end_offset >= kLocatorBytes) {
    std::string locator;
    if (Status s = ReadAt(fd, end_offset - kLocatorBytes, kLocatorBytes, locator); !s) return Fail(s.error());
    if (U32(locator, 0) == kZip64LocatorSignature) {
      std::string z;
      const uint64_t z_at = U64(locator, 8);
      if (z_at > file_size) return Fail("zip: the Zip64 end record lies outside the file");
      if (Status s = ReadAt(fd, z_at, kZip64EndBytes, z); !s) return Fail(s.error());
      if (U32(z, 0) != kZip64EndSignature) return Fail("zip: the Zip64 end record is missing");
      d = {U64(z, 32), U64(z, 40), U64(z, 48)};
    }
  }
  if (d.offset > end_offset || d.size > end_offset - d.offset) {
    return Fail("zip: the central directory lies outside the file");
  }
  return d;
}

}  // namespace

Expected<uint64_t> ReadCentralDirectory(int fd, uint64_t file_size,
                                        const std::function<Status(const CentralRecord&)>& record) {
  // The end record: the file's last 22 bytes, with no comment, as every archive of ours ends.
  if (file_size < kEndBytes) return Fail("zip: no end of central directory");
  const uint64_t tail_at = file_size - std::min<uint64_t>(file_size, kEndBytes + 0xFFFF);
  std::string tail;
  if (Status s = ReadAt(fd, tail_at, static_cast<size_t>(file_size - tail_at), tail); !s) return Fail(s.error());
  const size_t end_at = tail.size() - kEndBytes;
  if (U32(tail, end_at) != kEndSignature || U16(tail, end_at + 20) != 0) {
    return Fail("zip: the file does not end with an end of central directory record without a comment");
  }
  auto directory = DirectoryOf(fd, file_size, tail_at + end_at, std::string_view(tail).substr(end_at, kEndBytes));
  if (!directory) return Fail(directory.error());
  // Another end record that reads is another layout of the same file, which a zip reader may take
  // instead of this one. A bare signature (one inside an object's stored bytes) is no layout.
  for (size_t i = 0; i + kEndBytes <= end_at; ++i) {
    if (U32(tail, i) != kEndSignature) continue;
    auto other = DirectoryOf(fd, file_size, tail_at + i, std::string_view(tail).substr(i, kEndBytes));
    if (!other || other->size == 0) continue;
    std::string sig;
    if (ReadAt(fd, other->offset, 4, sig) && U32(sig, 0) == kCentralSignature) {
      return Fail("zip: the file holds a second end of central directory record");
    }
  }
  const uint64_t count = directory->count;
  const uint64_t cd_size = directory->size;
  const uint64_t cd_offset = directory->offset;
  Cursor cur(fd, cd_offset, cd_offset + cd_size);
  for (uint64_t i = 0; i < count; ++i) {
    auto head = cur.Take(kCentralHeaderBytes);
    if (!head) return Fail(head.error());
    const std::string_view h = *head;
    if (U32(h, 0) != kCentralSignature) return Fail("zip: a central directory record has no signature");
    CentralRecord r;
    r.flags = U16(h, 8);
    r.method = U16(h, 10);
    r.compressed_size = U32(h, 20);
    r.uncompressed_size = U32(h, 24);
    const uint16_t name_len = U16(h, 28);
    const uint16_t extra_len = U16(h, 30);
    const uint16_t comment_len = U16(h, 32);
    r.local_offset = U32(h, 42);
    auto rest = cur.Take(size_t{name_len} + extra_len + comment_len);
    if (!rest) return Fail(rest.error());
    r.name = rest->substr(0, name_len);
    // The Zip64 extra holds, in this order, those of the three that the classic fields cannot.
    if (r.uncompressed_size == kSized32 || r.compressed_size == kSized32 || r.local_offset == kSized32) {
      auto z = Zip64Extra(rest->substr(name_len, extra_len));
      size_t at = 0;
      for (uint64_t* field : {&r.uncompressed_size, &r.compressed_size, &r.local_offset}) {
        if (*field != kSized32) continue;
        if (!z || z->size() < at + 8) return Fail(fmt::format("zip: entry {} lacks its Zip64 extra", text::Quote(r.name)));
        *field = U64(*z, at);
        at += 8;
      }
    }
    if (Status s = record(r); !s) return Fail(s.error());
  }
  return cd_offset;
}

Expected<EntryRange> EntryBytes(int fd, const CentralRecord& record) {
  auto local = ReadLocal(fd, record.local_offset);
  if (!local) return Fail(local.error());
  EntryRange r{record.local_offset, record.local_offset, record.local_offset};
  const uint64_t header = kLocalHeaderBytes + local->name.size() + local->extra.size();
  if (record.compressed_size > UINT64_MAX - r.begin - header) return Fail("zip: entry size is out of range");
  r.data = r.begin + header;
  r.end = r.data + record.compressed_size;
  if (record.flags & kFlagDescriptor) {
    // crc and both sizes, 4 or 8 bytes each, after a signature that may be left out.
    const uint64_t sizes = Zip64Extra(local->extra) ? 16 : 8;
    std::string sig;
    uint64_t descriptor = 4 + sizes;
    if (ReadAt(fd, r.end, 4, sig) && U32(sig, 0) == kDescriptorSignature) descriptor += 4;
    r.end += descriptor;
  }
  return r;
}

Status CheckLocalHeader(int fd, const CentralRecord& record) {
  uint32_t signature = 0;
  auto local = ReadLocal(fd, record.local_offset, &signature);
  if (!local) return Fail(local.error());
  if (signature != kLocalSignature) return Fail("zip: the local header has no signature");
  if (local->name != record.name) {
    return Fail(fmt::format("zip: the local header names {}, the central directory {}", text::Quote(local->name),
                            text::Quote(record.name)));
  }
  if (local->method != record.method) {
    return Fail(fmt::format("zip: the local header states method {}, the central directory {}", local->method,
                            record.method));
  }
  // The Zip64 extra holds the uncompressed size, then the compressed one.
  const auto z = Zip64Extra(local->extra);
  const bool descriptor = (record.flags & kFlagDescriptor) != 0;
  auto size_ok = [&](uint32_t classic, size_t at, uint64_t want) {
    const std::optional<uint64_t> extra =
        z && z->size() >= at + 8 ? std::optional<uint64_t>(U64(*z, at)) : std::nullopt;
    if (classic == kSized32 && extra) return *extra == want || (descriptor && *extra == 0);
    if (descriptor && classic == 0) return true;
    return classic == want && (!extra || *extra == 0 || *extra == want);
  };
  if (!size_ok(local->uncompressed32, 0, record.uncompressed_size) ||
      !size_ok(local->compressed32, 8, record.compressed_size)) {
    return Fail(fmt::format("zip: the local header of {} states other sizes than the central directory",
                            text::Quote(record.name)));
  }
  return Ok();
}

}  // namespace plumtide::backup
