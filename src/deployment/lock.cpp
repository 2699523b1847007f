#include "deployment/lock.h"

#include <condition_variable>

#include "deployment/operation.h"

namespace plumtide::deployment {

// A queue of capacity one: `free` is the token, present while nobody holds the target.
struct TargetLocker::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool free = true;
};

std::shared_ptr<TargetLocker> NewTargetLocker() { return std::make_shared<TargetLocker>(); }

Expected<TargetLock> TargetLocker::Lock(const Context& ctx, const domain::Target& target) {
  if (Error err = ctx.Err()) return Fail(err);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& entry = locks_[target.AccountID + "/" + target.ScriptName];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  // Wake the wait when the context ends; the callback only touches the slot it keeps alive.
  auto id = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  Error ended;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] {
      ended = ctx.Err();
      return slot->free || ended;
    });
    if (slot->free) {
      slot->free = false;
      ended = Error();
    }
  }
  ctx.RemoveOnDone(id);
  if (ended) return Fail(ended);
  return TargetLock([slot] {
    {
      std::lock_guard lock(slot->mu);
      slot->free = true;
    }
    slot->cv.notify_all();
  });
}

Expected<TargetLock> TargetLocker::ClaimOperation(std::string_view operation_id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = claims_.emplace(operation_id);
  if (!inserted) {
    return Fail(codedError(
        "OPERATION_IN_PROGRESS",
        "this operation is already being resumed or abandoned; wait for it to finish"));
  }
  std::string id(operation_id);
  return TargetLock([this, id] {
    std::lock_guard l(mu_);
    claims_.erase(id);
  });
}

Expected<TargetLock> LockTarget(TargetLocker* locker, const Context& ctx,
                                const domain::Target& target) {
  if (!locker) return Fail("deployment: no target locker is configured");
  return locker->Lock(ctx, target);
}

}  // namespace plumtide::deployment
