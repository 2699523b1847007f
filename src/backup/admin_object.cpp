// GetObject: the object's body handed from the transfer's thread to the reader through a small
// ring buffer, so that an object is never held whole and the pieces need no allocation each.
#include <sys/mman.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "backup/admin_client.h"
#include "backup/errors.h"
#include "base/text.h"

namespace plumtide::backup {

namespace {

constexpr size_t kPipeLimit = kObjectPipeBytes;  // bytes buffered ahead of the reader
// A read waits for this much (or the end) and a full pipe waits for half of it to drain, so the
// two threads change hands once per batch rather than once per piece the transfer delivers.
constexpr size_t kReadBatch = 256 << 10;

const Error kErrReaderGone = NewError("backup: object stream closed");

class ObjectStream final : public ByteStream {
 public:
  ObjectStream(const AdminClient& client, const Context& parent, http::Request req)
      : client_(client), parent_(parent) {
    auto c = WithCancel(parent);
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    req.sink.on_head = [this](int status, const http::Headers&) {
      std::lock_guard lock(mu_);
      status_ = status;
      cv_.notify_all();
      return Ok();
    };
    req.sink.on_data = [this](std::string_view chunk) { return Push(chunk); };
    thread_ = std::thread([this, r = std::move(req)]() mutable {
      auto answer = client_.httpClient().Do(ctx_, std::move(r));
      std::lock_guard lock(mu_);
      if (!answer && !Is(answer.error(), kErrReaderGone) && !AdminClient::errorBodyEnough(answer.error())) {
        error_ = answer.error();
      }
      if (answer && status_ == 0) status_ = answer->status;
      done_ = true;
      cv_.notify_all();
    });
  }

  ~ObjectStream() override { (void)Close(); }

  // Waits for the answer's head: the object's stream, or the error the answer stands for.
  Status WaitHead(std::string_view key) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return status_ != 0 || done_; });
    if (status_ == 0) {
      Error err = error_;
      lock.unlock();
      (void)Close();
      return Fail(client_.sendError(parent_, err));
    }
    if (status_ >= 200 && status_ <= 299) return Ok();
    if (status_ == 404) {
      lock.unlock();
      (void)Close();
      return Fail(Invalid(fmt::format("artifact {} is missing", text::Quote(key))));
    }
    cv_.wait(lock, [&] { return done_; });
    Error err = client_.statusError(status_, error_body_);
    lock.unlock();
    (void)Close();
    return Fail(err);
  }

  Expected<size_t> Read(char* buffer, size_t n) override {
    std::unique_lock lock(mu_);
    const size_t want = std::min(n, kReadBatch);
    wanted_ = want;
    cv_.wait(lock, [&] { return size_ >= want || done_ || closed_; });
    wanted_ = 0;
    if (closed_) return Fail(kErrReaderGone);
    if (size_ == 0) {
      if (error_) return Fail(client_.sendError(parent_, error_));
      return size_t{0};
    }
    const size_t copied = std::min(n, size_);
    const size_t first = std::min(copied, kPipeLimit - head_);
    std::memcpy(buffer, ring_.get() + head_, first);
    std::memcpy(buffer + first, ring_.get(), copied - first);
    head_ = (head_ + copied) % kPipeLimit;
    size_ -= copied;
    if (size_ <= kPipeLimit / 2) space_cv_.notify_one();
    return copied;
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ && !thread_.joinable()) return Ok();
      closed_ = true;
      cv_.notify_all();
      space_cv_.notify_all();
    }
    cancel_();
    if (thread_.joinable()) thread_.join();
    return Ok();
  }

 private:
  Status Push(std::string_view chunk) {
    std::unique_lock lock(mu_);
    if (status_ < 200 || status_ > 299) return AdminClient::keepErrorBody(error_body_, chunk);
    while (!chunk.empty()) {
      if (size_ == kPipeLimit) {
        // A full ring holds more than any read waits for; it waits until half of it is read.
        cv_.notify_all();
        space_cv_.wait(lock, [&] { return size_ <= kPipeLimit / 2 || closed_; });
      }
      if (closed_) return Fail(kErrReaderGone);
      const size_t tail = (head_ + size_) % kPipeLimit;
      const size_t n = std::min({chunk.size(), kPipeLimit - size_, kPipeLimit - tail});
      std::memcpy(ring_.get() + tail, chunk.data(), n);
      size_ += n;
      chunk.remove_prefix(n);
    }
    if (wanted_ > 0 && size_ >= wanted_) cv_.notify_all();
    return Ok();
  }

  AdminClient client_;  // a copy: the stream may outlive the caller's client
  Context parent_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;        // the reader's: the head, data, the end
  std::condition_variable space_cv_;  // the transfer's: room in the pipe
  int status_ = 0;
  bool done_ = false;
  bool closed_ = false;
  Error error_;
  std::string error_body_;
  // kPipeLimit bytes mapped for this stream alone and unmapped with it. From the heap, each
  // stream's block stayed in the arena of the thread that opened it (streams are opened ahead,
  // on threads of their own), so the process grew with the number of objects read.
  struct Unmap {
    void operator()(char* p) const { ::munmap(p, kPipeLimit); }
  };
  std::unique_ptr<char, Unmap> ring_{MapRing()};
  static char* MapRing() {
    void* p = ::mmap(nullptr, kPipeLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  size_t head_ = 0;               // where the unread bytes start in ring_
  size_t size_ = 0;               // unread bytes, wrapping round the end of ring_
  size_t wanted_ = 0;             // what a waiting Read needs before it is woken
};

}  // namespace

Expected<std::unique_ptr<ByteStream>> AdminClient::GetObject(const Context& ctx,
                                                             std::string_view key) const {
  auto req = newRequest("GET", "/admin/r2/object", {{"key", std::string(key)}});
  if (!req) return Fail(req.error());
  req->idle_timeout = kObjectIdleTimeout;
  auto stream = std::make_unique<ObjectStream>(*this, ctx, std::move(*req));
  if (Status s = stream->WaitHead(key); !s) return Fail(s.error());
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace plumtide::backup
