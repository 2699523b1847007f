// A credential-store decorator for crash tests: after the switch trips, every call fails and
// changes nothing; a chosen Set can trip the switch right after it took effect. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "platform/credentials.h"
#include "support/fakeaccount/crash.h"

namespace plumtide::fakeaccount {

class CrashingCredentials final : public platform::CredentialStore {
 public:
  CrashingCredentials(std::shared_ptr<platform::CredentialStore> inner,
                      std::shared_ptr<CrashSwitch> crash)
      : inner_(std::move(inner)), crash_(std::move(crash)) {}

  // The `nth` Set from now on (1-based) trips the switch once it has been stored.
  void CrashAfterSet(int nth);

  Status Delete(const Context& ctx, std::string_view key) override;
  Expected<std::string> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  std::shared_ptr<CrashSwitch> crash_;
  std::mutex mu_;
  int sets_ = 0;
  int crash_at_ = 0;
};

}  // namespace plumtide::fakeaccount
