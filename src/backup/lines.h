// Line reading for archive entries: a line ends at a line feed (a carriage return before it is
// dropped), a last line without one counts, and no line with its end exceeds kMaxLineBytes. The
// buffer starts at 64 KiB and grows only for long lines. Used by one thread at a time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backup/stream.h"
#include "base/error.h"

namespace plumtide::backup {

inline constexpr size_t kMaxLineBytes = 64 << 20;       // a line read back, its end included
inline constexpr size_t kMaxRowBytes = kMaxLineBytes - 1;  // a row written, without its end

inline const Error kErrLineTooLong = NewError("line is longer than 67108864 bytes");

class LineReader {
 public:
  explicit LineReader(ByteStream& in) : in_(in), buf_(64 << 10) {}

  // The next line without its end (valid until the next call), or none at the end.
  Expected<std::optional<std::string_view>> Next();

 private:
  ByteStream& in_;
  std::vector<char> buf_;
  size_t pos_ = 0;   // start of the unread data
  size_t len_ = 0;   // end of the data in buf_
  size_t scan_ = 0;  // bytes after pos_ already searched for a line feed
  bool eof_ = false;
};

}  // namespace plumtide::backup
