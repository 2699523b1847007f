// Byte streams in tests of the backup code: a stream over bytes in memory (counting its reads),
// and reading a stream to its end. For one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "backup/stream.h"

namespace plumtide::testing {

class MemoryStream final : public backup::ByteStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  Expected<size_t> Read(char* buffer, size_t n) override {
    ++reads;
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Status Close() override { return Ok(); }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Everything `s` gives until its end; a failed read fails the test and ends the reading.
inline std::string ReadAll(backup::ByteStream& s) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = s.Read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace plumtide::testing
