/*
 * Cuts a byte stream into lines inside one reused buffer. Next returns a view of that buffer, and
 * when the unread bytes hold no line feed it moves them to the front, grows the buffer if full and
 * reads more.
 */
#include "backup/lines.h"

#include <algorithm>
#include <cstring>

namespace plumtide::backup {

namespace {

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Expected<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const char* start = buf_.data() + pos_;
    size_t have = len_ - pos_;
    if (const void* lf = std::memchr(start + scan_, '\n', have - scan_)) {
      size_t n = static_cast<const char*>(lf) - start;
      pos_ += n + 1;
      scan_ = 0;
      return std::optional<std::string_view>(DropCR(std::string_view(start, n)));
    }
    scan_ = have;
    if (eof_) {
      if (have == 0) return std::optional<std::string_view>();
      pos_ = len_;
      scan_ = 0;
      return std::optional<std::string_view>(DropCR(std::string_view(start, have)));
    }
    // Checked before the buffer grows: below this limit a full buffer can still double, so Read
    // always gets room and its zero can only mean the end.
    if (have >= kMaxLineBytes) return Fail(kErrLineTooLong);
    if (pos_ > 0) {
      std::memmove(buf_.data(), start, have);
      pos_ = 0;
      len_ = have;
    }
    if (len_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    auto got = in_.Read(buf_.data() + len_, buf_.size() - len_);
    if (!got) return Fail(got.error());
    if (*got == 0) {
      eof_ = true;
    } else {
      len_ += *got;
    }
  }
}

}  // namespace plumtide::backup
