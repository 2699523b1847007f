// Cases that every keychain must pass under the credential store: the in-memory one in the unit
// tests and the real Secret Service in the keychain tests. A test file instantiates them with
// INSTANTIATE_TEST_SUITE_P(Name, CredentialCases, ::testing::Values(KeychainFactory{...}),
// FactoryName).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "platform/credentials.h"

namespace plumtide::platform {

// One keychain under test. The name ends up in the test names, and make is called for each test's
// set-up.
struct KeychainFactory {
  const char* name;
  std::function<std::shared_ptr<Keychain>()> make;
  // GoogleTest finds this by argument-dependent lookup and prints the name in its messages in
  // place of a dump of the struct's bytes.
  friend void PrintTo(const KeychainFactory& f, std::ostream* os) { *os << f.name; }
};

// GoogleTest takes letters, digits and underscores in a parameter name and needs the names within
// one suite to be unique, so KeychainFactory::name must keep to that.
inline std::string FactoryName(const ::testing::TestParamInfo<KeychainFactory>& info) {
  return info.param.name;
}

class CredentialCases : public ::testing::TestWithParam<KeychainFactory> {
 protected:
  void SetUp() override {
    keychain_ = GetParam().make();
    // A service of its own per test, so that cases never see each other's items.
    service_ = "com.plumtide.bot.test." + encoding::RandomHex(8);
    // The store comes last because it is built from the keychain and the service name set above.
    store_ = NewCredentialStore(keychain_, service_);
  }
  void TearDown() override {
    // Clears what the cases may leave as separate items, which matters for a keychain that
    // outlasts the process. This runs after a failed ASSERT as well. The results are dropped
    // because a given case creates just some of these keys, if any.
    for (const char* key : {"vault", "old.key", "deployment.op.op-1.TOKEN", "k"}) {
      (void)keychain_->Delete(service_, key);
    }
  }

  // The raw item, or "<missing>".
  std::string Raw(std::string_view key) {
    auto v = keychain_->Get(service_, key);
    // Other failures become text of their own, so a broken keychain cannot pass for a missing item
    // in a comparison.
    if (!v) return Is(v.error(), ErrKeychainItemNotFound) ? "<missing>" : "<error " + v.error().Text() + ">";
    return *v;
  }
  // A second process's view: a new store over the same keychain.
  std::shared_ptr<CredentialStore> Reopen() { return NewCredentialStore(keychain_, service_); }

  Context ctx_;
  std::shared_ptr<Keychain> keychain_;
  std::string service_;
  std::shared_ptr<CredentialStore> store_;
};

TEST_P(CredentialCases, VaultHoldsOrdinaryKeysAsOneDocument) {
  ASSERT_TRUE(store_->Set(ctx_, kKeyOAuthRefreshToken, "r<&>1"));
  ASSERT_TRUE(store_->Set(ctx_, kKeyOAuthAccountID, "acc"));
  ASSERT_TRUE(store_->Set(ctx_, "admin-token/acc/bot", "tok"));
  EXPECT_EQ(Raw("vault"),
            R"({"v":1,"items":{"admin-token/acc/bot":"tok","cloudflare.oauth.account-id":"acc",)"
            R"("cloudflare.oauth.refresh-token":"r\u003c\u0026\u003e1"}})");
  EXPECT_EQ(Raw(kKeyOAuthRefreshToken), "<missing>");

  auto again = Reopen();
  EXPECT_EQ(again->Get(ctx_, kKeyOAuthRefreshToken).value_or("?"), "r<&>1");
  ASSERT_TRUE(again->Delete(ctx_, kKeyOAuthAccountID));
  EXPECT_TRUE(Is(again->Get(ctx_, kKeyOAuthAccountID).error(), ErrCredentialNotFound));
  // A third store proves that the delete was written back with the other items intact, not just
  // applied to the cache of the second one.
  EXPECT_EQ(Reopen()->Get(ctx_, "admin-token/acc/bot").value_or("?"), "tok");
}

TEST_P(CredentialCases, MissingKeysAndDeletes) {
  auto got = store_->Get(ctx_, "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCredentialNotFound));
  EXPECT_EQ(got.error().Text(), "platform: credential not found");
  EXPECT_TRUE(store_->Delete(ctx_, "k"));
  EXPECT_TRUE(store_->Delete(ctx_, "deployment.op.op-1.TOKEN"));
  EXPECT_EQ(Raw("vault"), "<missing>") << "deleting a key never stored writes no vault";
}

TEST_P(CredentialCases, OperationKeysAreItemsOfTheirOwn) {
  std::string key = OperationSecretKey("op-1", "TOKEN");
  ASSERT_EQ(key, "deployment.op.op-1.TOKEN");
  ASSERT_TRUE(store_->Set(ctx_, key, "secret-value"));
  // The item holds the bare value with no JSON around it, and no vault comes into being for it.
  EXPECT_EQ(Raw(key), "secret-value");
  EXPECT_EQ(Raw("vault"), "<missing>");
  EXPECT_EQ(Reopen()->Get(ctx_, key).value_or("?"), "secret-value");
  ASSERT_TRUE(store_->Delete(ctx_, key));
  EXPECT_EQ(Raw(key), "<missing>");

  auto big = store_->Set(ctx_, key, std::string(2561, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "platform: credential value is 2561 bytes, more than 2560");
  EXPECT_TRUE(Is(big.error(), ErrCredentialValueTooLarge));
  EXPECT_FALSE(Is(big.error(), ErrCredentialStoreUnavailable));
  // The limit is inclusive: 2560 bytes are stored and 2561 are refused.
  EXPECT_TRUE(store_->Set(ctx_, key, std::string(2560, 'x')));
  EXPECT_EQ(Raw(key).size(), 2560u);
}

TEST_P(CredentialCases, KeyOfTheOldLayoutMovesIntoTheVault) {
  // Puts an item in the vault first, so the move has to add to a loaded document instead of
  // starting a new one. The Get below misses in the vault, finds the separate item, writes it into
  // the vault and then deletes the original.
  ASSERT_TRUE(store_->Set(ctx_, "k", "in-vault"));
  ASSERT_TRUE(keychain_->Set(service_, "old.key", "old-value"));
  EXPECT_EQ(store_->Get(ctx_, "old.key").value_or("?"), "old-value");
  EXPECT_EQ(Raw("old.key"), "<missing>");
  EXPECT_EQ(Raw("vault"), R"({"v":1,"items":{"k":"in-vault","old.key":"old-value"}})");
  EXPECT_EQ(Reopen()->Get(ctx_, "old.key").value_or("?"), "old-value");
}

TEST_P(CredentialCases, FullVaultKeepsTheEarlierValue) {
  // The document is this overhead plus the value.
  const size_t overhead = std::string(R"({"v":1,"items":{"k":""}})").size();
  // The overhead is 24 bytes, which leaves 2536 for the value. The letter 'a' needs no escaping,
  // so each one adds exactly one byte to the document.
  std::string fits(kCredentialVaultLimit - overhead, 'a');
  ASSERT_TRUE(store_->Set(ctx_, "k", fits));
  EXPECT_EQ(Raw("vault").size(), 2560u);

  // The value is now 2537 bytes, within the limit for a single value, so it is the size of the
  // whole document that refuses it. The two Gets after it show that neither the cache nor the
  // keychain took the change.
  auto refused = store_->Set(ctx_, "k", fits + "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "platform: credential vault is 2561 bytes, more than 2560");
  EXPECT_EQ(store_->Get(ctx_, "k").value_or("?"), fits);
  EXPECT_EQ(Reopen()->Get(ctx_, "k").value_or("?"), fits);
}

TEST_P(CredentialCases, UnreadableVault) {
  // Version 2 makes the document unreadable although it is valid JSON. Get and Set must both fail
  // here: a Set that started from an empty vault would overwrite the items already stored.
  ASSERT_TRUE(keychain_->Set(service_, "vault", R"({"v":2,"items":{"k":"from a newer build"}})"));
  for (auto op : {0, 1}) {
    Error err = op == 0 ? store_->Get(ctx_, "k").error() : store_->Set(ctx_, "k", "x").error();
    EXPECT_TRUE(Is(err, ErrVaultUnreadable));
    EXPECT_EQ(err.Text(), "platform: credential vault is unreadable");
  }
  // The start-up clean-up leaves it alone...
  EXPECT_TRUE(Is(store_->DeleteLegacy(ctx_, kKeyLegacyAPIToken).error(), ErrVaultUnreadable));
  EXPECT_EQ(Raw("vault"), R"({"v":2,"items":{"k":"from a newer build"}})");
  // ...a sign-out recovers with an empty vault.
  EXPECT_TRUE(store_->Delete(ctx_, kKeyOAuthRefreshToken));
  EXPECT_EQ(Raw("vault"), "<missing>");
  EXPECT_TRUE(Is(store_->Get(ctx_, "k").error(), ErrCredentialNotFound));
  // The same store object works again after the reset, with no need to reopen it.
  ASSERT_TRUE(store_->Set(ctx_, "k", "v"));
  EXPECT_EQ(Raw("vault"), R"({"v":1,"items":{"k":"v"}})");
}

}  // namespace plumtide::platform
