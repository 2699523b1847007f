#include "support/fakeaccount/crashing_credentials.h"

namespace plumtide::fakeaccount {

void CrashingCredentials::CrashAfterSet(int nth) {
  std::lock_guard lock(mu_);
  crash_at_ = sets_ + nth;
}

Status CrashingCredentials::Delete(const Context& ctx, std::string_view key) {
  if (crash_->Crashed()) return Fail(kErrCrashed);
  return inner_->Delete(ctx, key);
}

Expected<std::string> CrashingCredentials::Get(const Context& ctx, std::string_view key) {
  if (crash_->Crashed()) return Fail(kErrCrashed);
  return inner_->Get(ctx, key);
}

Status CrashingCredentials::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (crash_->Crashed()) return Fail(kErrCrashed);
  auto st = inner_->Set(ctx, key, value);
  std::lock_guard lock(mu_);
  if (++sets_ == crash_at_) {
    crash_->Trip();
    return Fail(kErrCrashed);
  }
  return st;
}

}  // namespace plumtide::fakeaccount
