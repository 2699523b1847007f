// The single-instance lock of one application-data folder: a lock on a file in it. The start that
// takes it holds it alone while it starts, so that it may start its page before it registers the
// instance on the session bus; once registered it shares the lock, and a later start, which waits
// for that (or for the holder's end), then finds the registered instance to hand over to.
// One object per start, used by one thread; the lock lasts until the object goes (or the process).
#pragma once

#include <filesystem>

#include "base/error.h"

namespace plumtide::shell {

// The lock file's name in the application-data folder.
inline constexpr const char* kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  // The lock file `file`, in a folder that is made when missing. Nothing is taken yet.
  explicit InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock alone, without waiting: true when this start now holds it, false when another
  // start holds it (starting or registered). An error when the file cannot be made or locked.
  Expected<bool> TryTake();
  // The holder has registered: the lock is shared from now on, and waiting starts go on.
  Status MarkRegistered();
  // Waits until no start holds the lock alone: the holder has registered, or has ended. Then
  // this start shares the lock.
  Status WaitForRegistered();

 private:
  Status Open();
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace plumtide::shell
