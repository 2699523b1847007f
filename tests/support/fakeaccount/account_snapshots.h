// The fake account as the snapshot reader the code under test asks for: `Readers` are the
// reader interfaces (each with ReadSnapshot(ctx, target)), so one object can serve the service
// and the administration token alike. As safe from several threads as the fake account itself.
#pragma once

#include <memory>
#include <utility>

#include "support/fakeaccount/fake_account.h"

namespace plumtide::fakeaccount {

template <class... Readers>
class AccountSnapshots final : public Readers... {
 public:
  explicit AccountSnapshots(std::shared_ptr<FakeAccount> account) : account_(std::move(account)) {}
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) override {
    return account_->ReadSnapshot(ctx, target);
  }

 private:
  std::shared_ptr<FakeAccount> account_;
};

}  // namespace plumtide::fakeaccount
