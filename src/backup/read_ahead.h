// A byte stream read ahead on a thread of its own: the inner stream (an archive entry being
// inflated) fills a few fixed buffers while the reader drains the one before, so inflating and
// sending overlap and memory stays at those buffers whatever the size. One reader thread at a
// time, as for every ByteStream; the inner stream is used only by the read-ahead thread until
// Close (or destruction) has stopped it. The read-ahead thread runs at a lower priority than the
// thread that made the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/stream.h"

namespace plumtide::backup {

class ReadAheadStream final : public ByteStream {
 public:
  // Up to `buffers` buffers of `buffer_bytes` each are filled ahead of the reader (at least 2).
  ReadAheadStream(std::unique_ptr<ByteStream> inner, size_t buffer_bytes, size_t buffers);
  ~ReadAheadStream() override;
  // The inner stream's bytes in order; its error once the bytes read before it are given.
  Expected<size_t> Read(char* buffer, size_t n) override;
  // Stops the read-ahead, then closes the inner stream; the error the read-ahead met (an end
  // check that failed, even past the bytes the reader took), else the inner close's.
  Status Close() override;

 private:
  struct Buffer {
    std::vector<char> bytes;
    size_t size = 0;  // filled
  };
  void Fill();
  void Stop();

  std::unique_ptr<ByteStream> inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Buffer> buffers_;
  std::deque<Buffer*> free_;   // guarded by mu_
  std::deque<Buffer*> ready_;  // guarded by mu_, in stream order
  bool ended_ = false;         // guarded by mu_: the inner stream ended (or failed) after ready_
  Error failed_;               // guarded by mu_: why it failed, if it did
  bool stopping_ = false;      // guarded by mu_
  Buffer* reading_ = nullptr;  // the reader's: the buffer being drained
  size_t offset_ = 0;          // the reader's: where in it
  bool closed_ = false;
  std::thread filler_;
};

}  // namespace plumtide::backup
