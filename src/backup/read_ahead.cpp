#include "backup/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "base/thread_priority.h"

namespace plumtide::backup {

ReadAheadStream::ReadAheadStream(std::unique_ptr<ByteStream> inner, size_t buffer_bytes, size_t buffers)
    : inner_(std::move(inner)), buffers_(std::max<size_t>(buffers, 2)) {
  for (Buffer& b : buffers_) {
    b.bytes.resize(std::max<size_t>(buffer_bytes, 1));
    free_.push_back(&b);
  }
  filler_ = std::thread([this] { Fill(); });
}

ReadAheadStream::~ReadAheadStream() { (void)Close(); }

// The read-ahead runs below its reader's priority. It is ahead by design, so it needs only the
// time its reader leaves; at the same priority its bursts of inflating take the core from the
// reader and from whoever receives what the reader sends, and the sending, not the inflating,
// sets the pace.
constexpr int kFillNiceness = 10;

void ReadAheadStream::Fill() {
  LowerThreadPriority(kFillNiceness);
  for (;;) {
    Buffer* b = nullptr;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      b = free_.front();
      free_.pop_front();
    }
    b->size = 0;
    Error err;
    bool end = false;
    while (b->size < b->bytes.size()) {
      auto got = inner_->Read(b->bytes.data() + b->size, b->bytes.size() - b->size);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        end = true;
        break;
      }
      b->size += *got;
    }
    std::lock_guard lock(mu_);
    if (b->size > 0) {
      ready_.push_back(b);
    } else {
      free_.push_back(b);
    }
    if (err || end) {
      ended_ = true;
      failed_ = std::move(err);
    }
    changed_.notify_all();
    if (ended_) return;
  }
}

Expected<size_t> ReadAheadStream::Read(char* buffer, size_t n) {
  if (closed_) return Fail("backup: read of a closed stream");
  if (n == 0) return size_t{0};
  if (!reading_) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (failed_) return Fail(failed_);
      return size_t{0};
    }
    reading_ = ready_.front();
    ready_.pop_front();
    offset_ = 0;
  }
  const size_t take = std::min(n, reading_->size - offset_);
  std::memcpy(buffer, reading_->bytes.data() + offset_, take);
  offset_ += take;
  if (offset_ == reading_->size) {
    std::lock_guard lock(mu_);
    free_.push_back(reading_);
    reading_ = nullptr;
    changed_.notify_all();
  }
  return take;
}

void ReadAheadStream::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (filler_.joinable()) filler_.join();
}

Status ReadAheadStream::Close() {
  if (closed_) return Ok();
  closed_ = true;
  Stop();
  // The inner stream checks its end on the read that meets it, which was the read-ahead's.
  Status closed = inner_->Close();
  if (failed_) return Fail(failed_);
  return closed;
}

}  // namespace plumtide::backup
