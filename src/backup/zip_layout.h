// Where a zip file's entries lie, read from its end records, central directory and local headers
// apart from libzip: libzip 1.7 gives no local header offset, and opened without its consistency
// checks (which refuse the Zip64 entries minizip writes) it never looks at a local header. The
// reader uses this to refuse entries that share bytes or lie past the entries' part of the file,
// and local headers that disagree with their central record. Everything works on a file
// descriptor the caller owns, from one thread at a time; messages are plain.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace plumtide::backup {

// One central directory record, its sizes and offset taken from the Zip64 extra where the classic
// fields hold 0xFFFFFFFF.
struct CentralRecord {
  std::string_view name;  // the raw bytes, valid during the callback
  uint64_t local_offset = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

// Calls `record` for each central directory record in order, and gives where the central
// directory begins (the end of the entries' part of the file).
Expected<uint64_t> ReadCentralDirectory(int fd, uint64_t file_size,
                                        const std::function<Status(const CentralRecord&)>& record);

// The bytes an entry takes: its local header with name and extra, its data, and its data
// descriptor if it has one. Fails when the local header cannot be read.
struct EntryRange {
  uint64_t begin = 0;
  uint64_t data = 0;  // where its data begins, past the local header's name and extra
  uint64_t end = 0;
};
Expected<EntryRange> EntryBytes(int fd, const CentralRecord& record);

// The entry's local header against its central record: the signature, the name, the method and
// the sizes (0xFFFFFFFF with the sizes in a Zip64 extra, or the classic sizes beside a Zip64
// extra holding zeros; zeros where a data descriptor follows). The version needed is not
// compared: minizip writes 45 there and 20 in the central record for Zip64 entries under 4 GiB.
Status CheckLocalHeader(int fd, const CentralRecord& record);

}  // namespace plumtide::backup
