/*
 * Keeps secrets by key in two layers. The lower one maps a key straight to one keychain item and
 * turns keychain errors into the store's own; the upper one holds ordinary keys in a JSON document
 * that it saves through the lower one. The upper layer reads that document on first need, answers
 * from its copy in memory, and for a change builds a full new copy, saves it and then swaps it in,
 * under one mutex. Because a save writes the whole copy, two vault stores over the same item would
 * overwrite each other's changes.
 */
#include "platform/credentials.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace plumtide::platform {

// Account "a1" and script "bot" give "admin-token/a1/bot", which lacks the operation prefix and so
// lives in the vault. The length is tested when a store is called with the key.
std::string AdminTokenKey(std::string_view account_id, std::string_view script_name) {
  return fmt::format("admin-token/{}/{}", account_id, script_name);
}

std::string OperationSecretKey(std::string_view operation_id, std::string_view secret_name) {
  return fmt::format("{}{}.{}", kOperationKeyPrefix, operation_id, secret_name);
}

Status CheckCredentialKey(std::string_view key) {
  if (key.empty()) return Fail("platform: credential key is empty");
  if (key.size() > kCredentialKeyLimit) {
    return Fail(
        fmt::format("platform: credential key is {} bytes, more than {}", key.size(), kCredentialKeyLimit));
  }
  if (key.find('\0') != std::string_view::npos) return Fail("platform: credential key contains NUL");
  return Ok();
}

namespace {

// The two known keychain failures are replaced by the store's fixed errors, so that the vault
// store can tell a missing item from a real failure. An empty error passes through unchanged.
Error MapCredentialError(const Error& err) {
  if (!err) return err;
  if (Is(err, ErrKeychainItemNotFound)) return ErrCredentialNotFound;
  if (Is(err, ErrKeychainUnavailable)) return ErrCredentialStoreUnavailable;
  // The keychain's own error stays in the chain beside the store's fixed one.
  return WithCause("platform: credential store: " + err.Text(), Join({ErrCredentialStoreFailure, err}));
}

Status CheckValueSize(std::string_view value) {
  if (value.size() <= kCredentialValueLimit) return Ok();
  return Fail(WithCause(fmt::format("platform: credential value is {} bytes, more than {}", value.size(),
                                    kCredentialValueLimit),
                        ErrCredentialValueTooLarge));
}

// The context's error, then the key test.
Status CheckCall(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return Fail(err);
  return CheckCredentialKey(key);
}

class SystemCredentialStore final : public CredentialStore {
 public:
  SystemCredentialStore(std::shared_ptr<Keychain> keychain, std::string service)
      : keychain_(std::move(keychain)), service_(std::move(service)) {}

  Expected<std::string> Get(const Context& ctx, std::string_view key) override {
    if (auto ok = CheckCall(ctx, key); !ok) return Fail(ok.error());
    auto value = keychain_->Get(service_, key);
    if (!value) return Fail(MapCredentialError(value.error()));
    return value;
  }

  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (auto ok = CheckCall(ctx, key); !ok) return ok;
    if (auto ok = CheckValueSize(value); !ok) return ok;
    if (auto ok = keychain_->Set(service_, key, value); !ok) return Fail(MapCredentialError(ok.error()));
    return Ok();
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    if (auto ok = CheckCall(ctx, key); !ok) return ok;
    auto ok = keychain_->Delete(service_, key);
    // A missing item counts as success. VaultCredentialStore::DeleteKey relies on this, as it
    // deletes a key's own item even when the key lives in the vault alone.
    if (!ok && !Is(ok.error(), ErrKeychainItemNotFound)) return Fail(MapCredentialError(ok.error()));
    return Ok();
  }

 private:
  std::shared_ptr<Keychain> keychain_;
  std::string service_;
};

using Items = std::map<std::string, std::string, std::less<>>;

// Writes {"v":1,"items":{...}} with one member per key. DecodeVault accepts that version only, so
// a new layout must change both.
Expected<std::string> EncodeVault(const Items& items) {
  for (const auto& [key, value] : items) {
    // The JSON writer would replace invalid UTF-8 and so change the value on its way back.
    if (!text::ValidUTF8(key) || !text::ValidUTF8(value)) {
      return Fail("platform: encode credential vault: credential is not valid UTF-8");
    }
  }
  json::Writer w;
  w.BeginObject().Key("v").Int(1).Key("items").BeginObject();
  for (const auto& [key, value] : items) w.Key(key).String(value);
  w.EndObject().EndObject();
  auto doc = w.Finish();
  if (!doc) return Fail(Wrap("platform: encode credential vault", doc.error()));
  return doc;
}

// A document that does not parse, has another version or lacks a readable "items" fails instead of
// reading as empty. An empty result would let the next Set save over credentials that are still in
// the item.
Expected<Items> DecodeVault(std::string_view doc) {
  auto value = json::Parse(doc);
  if (!value || !value->is_object()) return Fail(ErrVaultUnreadable);
  int64_t version = 0;
  if (!json::ReadField(*value, "v", version) || version != 1) return Fail(ErrVaultUnreadable);
  std::map<std::string, std::string> items;
  if (!json::ReadField(*value, "items", items)) return Fail(ErrVaultUnreadable);
  return Items(items.begin(), items.end());
}

class VaultCredentialStore final : public CredentialStore {
 public:
  explicit VaultCredentialStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

  Expected<std::string> Get(const Context& ctx, std::string_view key) override {
    if (auto ok = CheckVaultKey(ctx, key); !ok) return Fail(ok.error());
    if (IsOperationKey(key)) return inner_->Get(ctx, key);
    std::lock_guard lock(mu_);
    if (auto ok = Load(ctx); !ok) return Fail(ok.error());
    if (auto it = cache_->find(key); it != cache_->end()) return it->second;
    return Migrate(ctx, key);
  }

  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (auto ok = CheckVaultKey(ctx, key); !ok) return ok;
    if (IsOperationKey(key)) return inner_->Set(ctx, key, value);
    // No vault could hold it: refused before the keychain is asked.
    if (auto ok = CheckValueSize(value); !ok) return ok;
    std::lock_guard lock(mu_);
    if (auto ok = Load(ctx); !ok) return ok;
    auto next = std::make_shared<Items>(*cache_);
    (*next)[std::string(key)] = std::string(value);
    return Write(ctx, std::move(next));
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    return DeleteKey(ctx, key, /*reset_unreadable=*/true);
  }

  Status DeleteLegacy(const Context& ctx, std::string_view key) override {
    return DeleteKey(ctx, key, /*reset_unreadable=*/false);
  }

 private:
  static bool IsOperationKey(std::string_view key) { return text::HasPrefix(key, kOperationKeyPrefix); }

  // The reserved key is refused here and not in CheckCall, since Load and Write pass kVaultKey to
  // the system store, which runs CheckCall itself.
  static Status CheckVaultKey(const Context& ctx, std::string_view key) {
    if (auto ok = CheckCall(ctx, key); !ok) return ok;
    if (key == kVaultKey) {
      return Fail(fmt::format("platform: credential key {} is reserved", text::Quote(key)));
    }
    return Ok();
  }

  // Under mu_. Reads the vault item unless it has been read well before.
  Status Load(const Context& ctx) {
    if (cache_) return Ok();
    auto doc = inner_->Get(ctx, kVaultKey);
    if (!doc) {
      // A missing item alone means an empty vault. After another failure cache_ stays null, so the
      // next call asks the keychain again.
      if (!Is(doc.error(), ErrCredentialNotFound)) return Fail(doc.error());
      cache_ = std::make_shared<const Items>();
      return Ok();
    }
    auto items = DecodeVault(*doc);
    if (!items) return Fail(items.error());
    cache_ = std::make_shared<const Items>(std::move(*items));
    return Ok();
  }

  // Under mu_, after a successful Load. The cache changes only once the keychain holds `next`.
  Status Write(const Context& ctx, std::shared_ptr<const Items> next) {
    auto doc = EncodeVault(*next);
    if (!doc) return Fail(doc.error());
    // The limit is on the encoded document, so keys and JSON punctuation use up room too: a value
    // of exactly 2560 bytes passes CheckValueSize and is still refused here.
    if (doc->size() > kCredentialVaultLimit) {
      return Fail(WithCause(fmt::format("platform: credential vault is {} bytes, more than {}", doc->size(),
                                        kCredentialVaultLimit),
                            ErrCredentialVaultFull));
    }
    if (auto ok = inner_->Set(ctx, kVaultKey, *doc); !ok) return ok;
    cache_ = std::move(next);
    return Ok();
  }

  // Under mu_. Moves a key of the one-item-per-key layout into the vault.
  Expected<std::string> Migrate(const Context& ctx, std::string_view key) {
    auto value = inner_->Get(ctx, key);
    if (!value) return value;
    auto next = std::make_shared<Items>(*cache_);
    (*next)[std::string(key)] = *value;
    // The old item goes only after the vault holds the value. If Write fails, for example because
    // the vault is full, the caller still gets the value and the next Get tries the move again. A
    // failed Delete is ignored, as the vault's copy is found first from then on.
    if (Write(ctx, std::move(next))) (void)inner_->Delete(ctx, key);
    return value;
  }

  Status DeleteKey(const Context& ctx, std::string_view key, bool reset_unreadable) {
    if (auto ok = CheckVaultKey(ctx, key); !ok) return ok;
    if (IsOperationKey(key)) return inner_->Delete(ctx, key);
    std::lock_guard lock(mu_);
    if (auto loaded = Load(ctx); !loaded) {
      if (!Is(loaded.error(), ErrVaultUnreadable)) return loaded;
      // The start-up clean-up still removes the key's own item, then reports the unreadable vault.
      if (!reset_unreadable) {
        if (auto ok = inner_->Delete(ctx, key); !ok) return ok;
        return loaded;
      }
      // A plain Delete gives up the whole unreadable vault, with every credential in it, so that
      // storing can start again from empty.
      if (auto ok = inner_->Delete(ctx, kVaultKey); !ok) return ok;
      cache_ = std::make_shared<const Items>();
    }
    // The key's own item goes before the vault entry. In the other order, a failure between the
    // two would leave the old item behind, and the next Get would move it back into the vault.
    if (auto ok = inner_->Delete(ctx, key); !ok) return ok;
    auto it = cache_->find(key);
    if (it == cache_->end()) return Ok();
    auto next = std::make_shared<Items>(*cache_);
    next->erase(std::string(key));
    return Write(ctx, std::move(next));
  }

  std::shared_ptr<CredentialStore> inner_;
  // Guards cache_ and is held across the keychain calls of ordinary keys. It is not recursive:
  // Load, Write and Migrate expect it held and must not lock it.
  std::mutex mu_;
  // Null until the vault has been read well; never changed in place.
  std::shared_ptr<const Items> cache_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSystemCredentialStore(std::shared_ptr<Keychain> keychain,
                                                          std::string service) {
  return std::make_shared<SystemCredentialStore>(std::move(keychain), std::move(service));
}

std::shared_ptr<CredentialStore> NewVaultCredentialStore(std::shared_ptr<CredentialStore> inner) {
  return std::make_shared<VaultCredentialStore>(std::move(inner));
}

std::shared_ptr<CredentialStore> NewCredentialStore(std::shared_ptr<Keychain> keychain, std::string service) {
  return NewVaultCredentialStore(NewSystemCredentialStore(std::move(keychain), std::move(service)));
}

}  // namespace plumtide::platform
