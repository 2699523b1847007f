// Records the calls of files::Ops() (the atomic replace's write, fsync, close and rename) while
// it lives, so a test can check their order. Each call is named by the kind of file it touched
// as seen from one target file: "temp" (another file in the target's folder), "target" or
// "folder". Use from one thread at a time; only one recorder may live at once.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_ops.h"

namespace plumtide::testsupport {

class FileOpsRecorder {
 public:
  explicit FileOpsRecorder(const std::filesystem::path& target)
      : target_(std::filesystem::weakly_canonical(target)) {
    self_ = this;
    previous_ = files::testing::SetOps({&Write, &Fsync, &Close, &Rename});
  }
  ~FileOpsRecorder() {
    files::testing::SetOps(previous_);
    self_ = nullptr;
  }
  FileOpsRecorder(const FileOpsRecorder&) = delete;
  FileOpsRecorder& operator=(const FileOpsRecorder&) = delete;

  // "write temp", "fsync temp", ..., "rename temp target"; a run of writes to one file is one.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string KindOf(const std::filesystem::path& written) const {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(written, ec);
    if (ec) p = written;
    if (p == target_) return "target";
    if (p == target_.parent_path()) return "folder";
    if (p.parent_path() == target_.parent_path()) return "temp";
    return "other " + p.string();
  }
  std::string KindOfFd(int fd) const {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? "unknown" : KindOf(p);
  }
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    if (call.starts_with("write ") && !calls_.empty() && calls_.back() == call) return;
    calls_.push_back(std::move(call));
  }

  static ssize_t Write(int fd, const void* data, size_t size) {
    self_->Add("write " + self_->KindOfFd(fd));
    return self_->previous_.write(fd, data, size);
  }
  static int Fsync(int fd) {
    self_->Add("fsync " + self_->KindOfFd(fd));
    return self_->previous_.fsync(fd);
  }
  static int Close(int fd) {
    self_->Add("close " + self_->KindOfFd(fd));
    return self_->previous_.close(fd);
  }
  static int Rename(const char* from, const char* to) {
    self_->Add("rename " + self_->KindOf(from) + " " + self_->KindOf(to));
    return self_->previous_.rename(from, to);
  }

  inline static FileOpsRecorder* self_ = nullptr;
  std::filesystem::path target_;
  files::FileOps previous_{};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace plumtide::testsupport
