// A readable byte stream handed between the administration client and the archive: an object's
// body as it arrives from the bot, or an archive entry as it is decompressed. A stream is used by
// one thread at a time; Close ends it early and releases what it holds (also done on destruction).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace plumtide::backup {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills up to n bytes of buffer; 0 at the end of the stream.
  virtual Expected<size_t> Read(char* buffer, size_t n) = 0;
  // Ends the stream; the error of a failed end check (for example a CRC mismatch), if any.
  virtual Status Close() = 0;
};

}  // namespace plumtide::backup
