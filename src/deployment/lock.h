// The per-target lock: at most one piece of work changes one deployment target at a time, while
// work on different targets runs side by side. One TargetLocker serves the whole process and is
// safe for concurrent use; a lock is held by a TargetLock value and released when that value is
// released or destroyed, on every way out. Waits end when the caller's context ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "domain/error.h"
#include "domain/records.h"

namespace plumtide::deployment {

class TargetLocker;

// Holds one target (or one operation claim) until Release() or destruction. Movable only.
class TargetLock {
 public:
  TargetLock() = default;
  TargetLock(TargetLock&& other) noexcept : release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  TargetLock& operator=(TargetLock&& other) noexcept {
    if (this != &other) {
      Release();
      release_ = std::move(other.release_);
      other.release_ = nullptr;
    }
    return *this;
  }
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock() { Release(); }

  bool Held() const { return static_cast<bool>(release_); }
  // Gives the target back; later calls do nothing.
  void Release() {
    if (release_) {
      auto fn = std::move(release_);
      release_ = nullptr;
      fn();
    }
  }

 private:
  friend class TargetLocker;
  explicit TargetLock(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

class TargetLocker {
 public:
  TargetLocker() = default;
  TargetLocker(const TargetLocker&) = delete;
  TargetLocker& operator=(const TargetLocker&) = delete;

  // Waits until the target is free or ctx ends (then ctx's error, unchanged). Not re-entrant.
  Expected<TargetLock> Lock(const Context& ctx, const domain::Target& target);

  // Marks one operation as being recovered (resumed or abandoned) until the claim is released;
  // a second claim of the same id meanwhile fails at once with "OPERATION_IN_PROGRESS".
  Expected<TargetLock> ClaimOperation(std::string_view operation_id);

  struct Slot;

 private:
  std::mutex mu_;  // guards locks_ and claims_
  std::map<std::string, std::shared_ptr<Slot>> locks_;
  std::set<std::string, std::less<>> claims_;
};

std::shared_ptr<TargetLocker> NewTargetLocker();

// The lock of a possibly absent locker: "deployment: no target locker is configured".
Expected<TargetLock> LockTarget(TargetLocker* locker, const Context& ctx,
                                const domain::Target& target);

}  // namespace plumtide::deployment
