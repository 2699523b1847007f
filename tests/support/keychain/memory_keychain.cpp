/*
 * Keeps secrets in a map keyed by service and key, and lets a test make calls fail. Get, Set and
 * Delete first pass through Enter, which counts and logs the call, picks a failure and runs the
 * hook; only when it gives no error do they lock again and touch the map. Peek, Put and Keys go to
 * the map directly. One mutex guards the items, faults, hook, counts and log.
 */
#include "support/keychain/memory_keychain.h"

#include <fmt/format.h>

namespace plumtide::testing {
namespace {
// Indexed by the value of Op, as calls_ is, so the order must match the enumerators.
constexpr const char* kOpNames[] = {"get", "set", "delete"};
}

Error MemoryKeychain::Enter(Op op, std::string_view key) {
  std::function<void(Op, std::string_view)> hook;
  Error err;
  {
    std::lock_guard lock(mu_);
    calls_[static_cast<int>(op)]++;
    log_.push_back(fmt::format("{} {}", kOpNames[static_cast<int>(op)], key));
    // Copied under the lock and run after it is released, so a hook may call back into this
    // keychain, for instance Put, without deadlocking on mu_.
    hook = hook_;
    // Checked first, so calls made while unavailable use up no counted fault.
    if (unavailable_) {
      err = WithCause("keychain: cannot reach the secret service", platform::ErrKeychainUnavailable);
    } else {
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->op != op || (!it->key.empty() && it->key != key)) continue;
        err = it->err;
        // With times 2, the first match leaves 1 and the second reaches 0 and removes the fault.
        // Erasing invalidates the iterator, which the break right after never uses again.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        break;
      }
    }
  }
  if (hook) hook(op, key);
  return err;
}

Expected<std::string> MemoryKeychain::Get(std::string_view service, std::string_view key) {
  // Qualified because the member Fail hides the namespace's function of that name.
  if (Error err = Enter(Op::kGet, key)) return plumtide::Fail(err);
  std::lock_guard lock(mu_);
  auto it = items_.find(std::pair(std::string(service), std::string(key)));
  if (it == items_.end()) return plumtide::Fail(platform::ErrKeychainItemNotFound);
  return it->second;
}

Status MemoryKeychain::Set(std::string_view service, std::string_view key, std::string_view value) {
  if (Error err = Enter(Op::kSet, key)) return plumtide::Fail(err);
  // Comes after Enter, so an oversized value is still counted and logged, and an injected fault
  // wins over this error.
  if (value.size() > platform::kKeychainValueLimit) {
    return plumtide::Fail(fmt::format("keychain: value is {} bytes, more than {}", value.size(),
                                      platform::kKeychainValueLimit));
  }
  std::lock_guard lock(mu_);
  items_[std::pair(std::string(service), std::string(key))] = std::string(value);
  return Ok();
}

Status MemoryKeychain::Delete(std::string_view service, std::string_view key) {
  if (Error err = Enter(Op::kDelete, key)) return plumtide::Fail(err);
  std::lock_guard lock(mu_);
  if (items_.erase(std::pair(std::string(service), std::string(key))) == 0) {
    return plumtide::Fail(platform::ErrKeychainItemNotFound);
  }
  return Ok();
}

void MemoryKeychain::Fail(Op op, Error err, int times, std::string key) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, std::move(err), times, std::move(key)});
}

void MemoryKeychain::SetUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

void MemoryKeychain::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  unavailable_ = false;
}

void MemoryKeychain::SetHook(std::function<void(Op, std::string_view)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::optional<std::string> MemoryKeychain::Peek(std::string_view service, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(std::pair(std::string(service), std::string(key)));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::Put(std::string_view service, std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  items_[std::pair(std::string(service), std::string(key))] = std::string(value);
}

std::vector<std::string> MemoryKeychain::Keys(std::string_view service) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  // The map orders by service and then by key, so the keys come out sorted without a further step.
  for (const auto& [id, value] : items_) {
    if (id.first == service) keys.push_back(id.second);
  }
  return keys;
}

size_t MemoryKeychain::Calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<int>(op)];
}

std::vector<std::string> MemoryKeychain::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace plumtide::testing
