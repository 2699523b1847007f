// The per-target lock against publishing while an export or restore runs.
#include "backup/lease.h"

namespace plumtide::backup {

Expected<deployment::TargetLock> lockTarget(const Context& ctx, const std::string& account_id,
                                            const std::string& script_name, const Deps& deps) {
  if (!deps.Locker) return deployment::TargetLock();
  return deps.Locker->Lock(ctx, domain::Target{account_id, script_name});
}

}  // namespace plumtide::backup
