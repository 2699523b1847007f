#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace plumtide::shell {

namespace {

// flock, again after a signal.
int Lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Error LockError(std::string_view what, const std::filesystem::path& file, int err) {
  return NewError(fmt::format("shell: instance lock: {} {}: {}", what, file.string(), std::strerror(err)));
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status InstanceLock::Open() {
  if (fd_ >= 0) return Ok();
  if (auto made = files::MakeDirs(file_.parent_path()); !made) return Fail(made.error());
  // Not handed to the programs the shell starts: a child that outlived this process would keep
  // the lock, and every later start would wait for it.
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return Fail(LockError("open", file_, errno));
  return Ok();
}

Expected<bool> InstanceLock::TryTake() {
  if (auto opened = Open(); !opened) return Fail(opened.error());
  if (Lock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(LockError("lock", file_, errno));
}

Status InstanceLock::MarkRegistered() {
  if (fd_ < 0) return Fail(LockError("share", file_, EBADF));
  if (Lock(fd_, LOCK_SH) != 0) return Fail(LockError("share", file_, errno));
  return Ok();
}

Status InstanceLock::WaitForRegistered() {
  if (auto opened = Open(); !opened) return Fail(opened.error());
  if (Lock(fd_, LOCK_SH) != 0) return Fail(LockError("wait for", file_, errno));
  return Ok();
}

}  // namespace plumtide::shell
