// The credential store: every secret the application keeps between runs, in the system keychain.
// Ordinary keys live together in one keychain item, the vault, loaded once and replaced whole on
// each change; keys of journalled operations ("deployment.op.") are keychain items of their own.
// A store is shared by the whole process; every operation may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/keychain.h"

namespace plumtide::platform {

inline const Error ErrCredentialNotFound = NewError("platform: credential not found");
inline const Error ErrCredentialStoreUnavailable = NewError("platform: credential store unavailable");
// In the chain of every other failure of the keychain (its text "platform: credential store: "
// and the keychain's).
inline const Error ErrCredentialStoreFailure = NewError("platform: credential store failed");
inline const Error ErrVaultUnreadable = NewError("platform: credential vault is unreadable");
// In the chain of the refusal of a value over kCredentialValueLimit bytes, so that callers can
// tell "too large" (which a shorter value mends) from "no keychain".
inline const Error ErrCredentialValueTooLarge = NewError("platform: credential value is too large");
// In the chain of the refusal of a change that would make the vault document too long.
inline const Error ErrCredentialVaultFull = NewError("platform: credential vault is full");

inline constexpr size_t kCredentialKeyLimit = 256;
inline constexpr size_t kCredentialValueLimit = kKeychainValueLimit;
inline constexpr size_t kCredentialVaultLimit = 2560;

// The keychain service names of the two run modes.
inline constexpr std::string_view kKeychainServiceProduction = "com.plumtide.bot";
inline constexpr std::string_view kKeychainServiceDevelopment = "com.plumtide.bot.dev";
inline std::string_view KeychainService(bool production) {
  return production ? kKeychainServiceProduction : kKeychainServiceDevelopment;
}

// The credential keys.
inline constexpr std::string_view kVaultKey = "vault";  // reserved: the vault's own item
inline constexpr std::string_view kKeyOAuthRefreshToken = "cloudflare.oauth.refresh-token";
inline constexpr std::string_view kKeyOAuthAccountID = "cloudflare.oauth.account-id";
inline constexpr std::string_view kKeyOAuthAccountName = "cloudflare.oauth.account-name";
// Keys of an older sign-in; nothing writes them, the token service deletes them at start.
inline constexpr std::string_view kKeyLegacyAPIToken = "cloudflare.api-token";
inline constexpr std::string_view kKeyLegacyAccountID = "cloudflare.account-id";
// Keys with this prefix bypass the vault.
inline constexpr std::string_view kOperationKeyPrefix = "deployment.op.";

// "admin-token/<account id>/<script name>": the bot's administration token of one deployment.
std::string AdminTokenKey(std::string_view account_id, std::string_view script_name);
// "deployment.op.<operation id>.<secret name>": a secret value held for an unfinished operation.
std::string OperationSecretKey(std::string_view operation_id, std::string_view secret_name);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Deleting a key that does not exist succeeds.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  // A missing key fails with ErrCredentialNotFound in the chain.
  virtual Expected<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // The start-up clean-up of keys of an older layout: like Delete, except that a vault that
  // cannot be read is left as it is (the call then fails with ErrVaultUnreadable), so that no
  // stored credential is lost without the user asking for it.
  virtual Status DeleteLegacy(const Context& ctx, std::string_view key) { return Delete(ctx, key); }
};

// One keychain item per key under `service`, the value stored as its bytes. Takes no lock.
std::shared_ptr<CredentialStore> NewSystemCredentialStore(std::shared_ptr<Keychain> keychain,
                                                          std::string service);
// The vault over `inner`: ordinary keys in the item "vault", "deployment.op." keys passed on.
std::shared_ptr<CredentialStore> NewVaultCredentialStore(std::shared_ptr<CredentialStore> inner);
// What start-up builds: the vault over the system store of `service`.
std::shared_ptr<CredentialStore> NewCredentialStore(std::shared_ptr<Keychain> keychain, std::string service);

// The key test of every store: 1 to 256 bytes, no NUL byte.
Status CheckCredentialKey(std::string_view key);

}  // namespace plumtide::platform
