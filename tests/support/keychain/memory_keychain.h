// An in-memory keychain for tests, with fault injection. It behaves like the system keychain:
// missing items and "no keychain" are reported with the platform's two fixed errors and values
// over the item limit are refused. Safe for concurrent use; faults and hooks may be changed while
// other threads call it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace plumtide::testing {

class MemoryKeychain final : public platform::Keychain {
 public:
  enum class Op { kGet, kSet, kDelete };

  Expected<std::string> Get(std::string_view service, std::string_view key) override;
  Status Set(std::string_view service, std::string_view key, std::string_view value) override;
  Status Delete(std::string_view service, std::string_view key) override;

  // The next `times` calls of `op` (every call when times < 0) whose key equals `key` (any key
  // when empty) fail with `err` and change nothing. Faults are tried in the order they were added.
  void Fail(Op op, Error err, int times = -1, std::string key = {});
  // Every call fails with ErrKeychainUnavailable, as on a machine without a keychain.
  void SetUnavailable(bool unavailable);
  void ClearFaults();
  // Runs before each call (after the fault check), outside the keychain's lock.
  void SetHook(std::function<void(Op, std::string_view key)> hook);

  // Direct access that counts no call and passes no fault.
  std::optional<std::string> Peek(std::string_view service, std::string_view key) const;
  void Put(std::string_view service, std::string_view key, std::string_view value);
  // The keys of one service, sorted.
  std::vector<std::string> Keys(std::string_view service) const;
  size_t Calls(Op op) const;
  // Every call so far as "get KEY", "set KEY", "delete KEY".
  std::vector<std::string> Log() const;

 private:
  struct Fault {
    Op op;
    Error err;
    int times;
    std::string key;
  };
  // Counts the call and gives the injected failure, if any.
  Error Enter(Op op, std::string_view key);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::vector<Fault> faults_;
  bool unavailable_ = false;
  std::function<void(Op, std::string_view)> hook_;
  size_t calls_[3] = {0, 0, 0};
  std::vector<std::string> log_;
};

}  // namespace plumtide::testing
