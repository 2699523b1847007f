// Raw Deflate of one byte stream in fixed-size chunks compressed side by side on a small pool of
// worker threads. Each chunk but the last ends on a sync flush, so the pieces, handed back in
// order, join into one standard Deflate stream; the CRC-32 of the input is joined the same way.
// At most a fixed number of chunks is in flight, so memory stays flat whatever the stream's size.
// One caller at a time uses a pool; its workers touch nothing but the chunks they are given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/stream.h"
#include "base/error.h"

namespace plumtide::backup {

inline constexpr size_t kDeflateChunkBytes = 256 << 10;

class DeflatePool {
 public:
  // Starts half as many workers as there are cores, at least 2 and at most 4.
  DeflatePool();
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  struct Result {
    int64_t size = 0;    // bytes read from the stream
    uint32_t crc32 = 0;  // of those bytes
  };
  // Reads the stream to its end and hands the compressed bytes to `sink`, in order, on the
  // calling thread. The stream's and the sink's errors are returned unchanged.
  Expected<Result> Deflate(ByteStream& in, const std::function<Status(std::string_view)>& sink);

 private:
  struct Job;
  struct Compressor;  // one worker's compression state
  void work();
  static std::string compress(Job& job, Compressor& c);  // an error text, or ""
  std::shared_ptr<Job> take();  // a finished job's buffers again, or a new job

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // under mu_
  bool stopping_ = false;                   // under mu_
  std::vector<std::shared_ptr<Job>> spare_;  // caller's thread only
  std::vector<std::thread> workers_;
};

}  // namespace plumtide::backup
