// The system keychain as the credential store sees it: one secret value per (service, key),
// read, written and deleted synchronously. A keychain is shared by the whole process and must be
// safe for concurrent use; its calls may block, so they are made from worker threads only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::platform {

// The two failures a keychain reports apart from every other one: the item does not exist, and
// there is no keychain to ask (no session bus, no secret service). Implementations put these in
// the chain of the errors they return.
inline const Error ErrKeychainItemNotFound = NewError("keychain: item not found");
inline const Error ErrKeychainUnavailable = NewError("keychain: no keychain on this system");

// The most bytes one keychain item holds; a keychain refuses longer values itself.
inline constexpr size_t kKeychainValueLimit = 2560;

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Expected<std::string> Get(std::string_view service, std::string_view key) = 0;
  virtual Status Set(std::string_view service, std::string_view key, std::string_view value) = 0;
  // Deleting an item that does not exist fails with ErrKeychainItemNotFound in the chain.
  virtual Status Delete(std::string_view service, std::string_view key) = 0;
};

}  // namespace plumtide::platform
