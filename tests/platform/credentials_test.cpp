/*
 * Tests the credential stores over an in-memory keychain whose calls can be counted, logged and
 * made to fail. Two layers are covered: a system store that keeps a key as its own keychain item,
 * and a vault store on top of it that gathers ordinary keys into one JSON document and caches it.
 * Many tests therefore change the keychain directly behind a store, or build a new store to force
 * a fresh read. The shared CredentialCases are also instantiated here.
 */
#include "platform/credentials.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "base/json.h"
#include "platform/credential_cases.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::platform {
namespace {

using testing::MemoryKeychain;
using Op = MemoryKeychain::Op;

// The shared cases are parameterized tests, so they run in this program through this
// instantiation.
INSTANTIATE_TEST_SUITE_P(InMemory, CredentialCases,
                         ::testing::Values(KeychainFactory{
                             "MemoryKeychain",
                             [] { return std::shared_ptr<Keychain>(std::make_shared<MemoryKeychain>()); }}),
                         FactoryName);

constexpr std::string_view kService = "com.plumtide.bot.dev";

// GoogleTest builds a new fixture for each test, so caches and injected faults do not carry over.
// The members must stay in this order, because each store is initialized from the member declared
// before it.
class CredentialStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<CredentialStore> system_ = NewSystemCredentialStore(keychain_, std::string(kService));
  std::shared_ptr<CredentialStore> vault_ = NewVaultCredentialStore(system_);
  Context ctx_;

  std::string Vault() { return keychain_->Peek(kService, "vault").value_or("<missing>"); }
};

TEST_F(CredentialStoreTest, KeyChecks) {
  struct Case {
    std::string key;
    std::string want;  // empty: accepted
  };
  // The row of 300 NUL bytes breaks two rules and fixes their order: the length is checked before
  // the content. The limit is inclusive, so 256 bytes pass and 257 do not.
  const Case cases[] = {
      {std::string(256, 'k'), ""},
      {std::string(257, 'k'), "platform: credential key is 257 bytes, more than 256"},
      {"", "platform: credential key is empty"},
      {std::string("a\0b", 3), "platform: credential key contains NUL"},
      {std::string(300, '\0'), "platform: credential key is 300 bytes, more than 256"},
      {"vault", "platform: credential key \"vault\" is reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    for (int op = 0; op < 3; ++op) {
      Error err = op == 0   ? ErrorOf(vault_->Set(ctx_, c.key, "v"))
                  : op == 1 ? ErrorOf(vault_->Get(ctx_, c.key))
                            : ErrorOf(vault_->Delete(ctx_, c.key));
      if (c.want.empty()) {
        // Not-found is allowed so that an accepted key is judged by the key check alone, whatever
        // the store holds.
        EXPECT_TRUE(!err || Is(err, ErrCredentialNotFound)) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), c.want) << "op " << op;
      }
    }
  }
  // The system store has no reserved key: "vault" is its own item there.
  EXPECT_TRUE(system_->Set(ctx_, "vault", "x"));
}

TEST_F(CredentialStoreTest, CancelledContextTouchesNoKeychain) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Both stores are tried with an ordinary key and an operation key, as these take different paths
  // through the vault store.
  for (auto store : {system_, vault_}) {
    for (std::string_view key : {"k", "deployment.op.op-1.X"}) {
      EXPECT_TRUE(Is(store->Set(ctx, key, "v").error(), kErrCanceled));
      EXPECT_TRUE(Is(store->Get(ctx, key).error(), kErrCanceled));
      EXPECT_TRUE(Is(store->Delete(ctx, key).error(), kErrCanceled));
      EXPECT_TRUE(Is(store->DeleteLegacy(ctx, key).error(), kErrCanceled));
    }
  }
  // An empty log means the context is checked before the first keychain call, even the one that
  // would load the vault.
  EXPECT_TRUE(keychain_->Log().empty());
}

TEST_F(CredentialStoreTest, KeychainFailuresMap) {
  const Error other = NewError("keychain: read item: the collection is locked");
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"no keychain", [&] { keychain_->SetUnavailable(true); },
       [](const Error& e) { return e.SameAs(ErrCredentialStoreUnavailable); }},
      {"other failure",
       [&] {
         // Any other failure gets a prefix but stays in the error chain, so Is still finds it. A
         // missing keychain, by contrast, is given as the plain ErrCredentialStoreUnavailable.
         for (Op op : {Op::kGet, Op::kSet, Op::kDelete}) keychain_->Fail(op, other);
       },
       [&](const Error& e) {
         return e.Text() == "platform: credential store: keychain: read item: the collection is locked" &&
                Is(e, other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous row's fault, which would otherwise hide the one about to be
    // injected.
    keychain_->ClearFaults();
    c.inject();
    for (std::string_view key : {"k", "deployment.op.op-1.X"}) {
      // A new store has no vault loaded, so Get cannot be answered from a cache and has to meet
      // the fault.
      auto store = NewCredentialStore(keychain_, std::string(kService));
      EXPECT_TRUE(c.want(store->Set(ctx_, key, "v").error()));
      EXPECT_TRUE(c.want(store->Get(ctx_, key).error()));
      EXPECT_TRUE(c.want(store->Delete(ctx_, key).error()));
    }
  }
}

TEST_F(CredentialStoreTest, VaultIsReadOnceWhileItReadsWell) {
  ASSERT_TRUE(vault_->Set(ctx_, "a", "1"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(vault_->Get(ctx_, "a").value_or("?"), "1");
  ASSERT_TRUE(vault_->Set(ctx_, "b", "2"));
  // The single read is the load done by the first Set. It found no item, which counts as an empty
  // vault and is cached like any other good read.
  EXPECT_EQ(keychain_->Calls(Op::kGet), 1u);
  // Another process's later change is not seen.
  keychain_->Put(kService, "vault", R"({"v":1,"items":{"a":"changed"}})");
  EXPECT_EQ(vault_->Get(ctx_, "a").value_or("?"), "1");
}

TEST_F(CredentialStoreTest, FailedLoadIsReadAgain) {
  keychain_->Put(kService, "vault", R"({"v":1,"items":{"a":"1"}})");
  // The fault applies to one read of "vault", so the first Get fails and the second reaches the
  // stored document.
  keychain_->Fail(Op::kGet, NewError("keychain: read item: timed out"), 1, "vault");
  EXPECT_EQ(vault_->Get(ctx_, "a").error().Text(),
            "platform: credential store: keychain: read item: timed out");
  // A failed load must not be remembered as an empty vault, or the next Set would write a document
  // without the stored items.
  EXPECT_EQ(vault_->Get(ctx_, "a").value_or("?"), "1");

  // An unreadable document is read again too, and reads well once it is mended.
  auto other = NewVaultCredentialStore(system_);
  keychain_->Put(kService, "vault", "not json");
  EXPECT_TRUE(Is(other->Get(ctx_, "a").error(), ErrVaultUnreadable));
  keychain_->Put(kService, "vault", R"({"v":1,"items":{"a":"mended"}})");
  EXPECT_EQ(other->Get(ctx_, "a").value_or("?"), "mended");
}

TEST_F(CredentialStoreTest, VaultDocumentsThatLoad) {
  struct Case {
    const char* doc;
    bool readable;
    std::map<std::string, std::string> items;
  };
  // Member names match in any case, unknown members are ignored, and missing or null items mean an
  // empty vault. The version has to be the number 1: "1", 1.5 and no version at all are refused.
  // One item that is not a string makes the whole document unreadable, as does text after the
  // closing brace.
  const Case cases[] = {
      {R"({"v":1,"items":{"a":"1","b":"2"}})", true, {{"a", "1"}, {"b", "2"}}},
      {R"({"v":1})", true, {}},
      {R"({"v":1,"items":null})", true, {}},
      {R"({"V":1,"Items":{"a":"1"},"extra":true})", true, {{"a", "1"}}},
      {R"({"v":2,"items":{}})", false, {}},
      {R"({"items":{"a":"1"}})", false, {}},
      {R"({"v":"1","items":{}})", false, {}},
      {R"({"v":1.5,"items":{}})", false, {}},
      {R"({"v":1,"items":{"a":1}})", false, {}},
      {R"({"v":1,"items":[]})", false, {}},
      {R"([1])", false, {}},
      {R"({"v":1,"items":{}} trailing)", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    keychain_->Put(kService, "vault", c.doc);
    // Each row needs a new store, since one that had read a good document would go on answering
    // from its cache.
    auto store = NewVaultCredentialStore(system_);
    auto got = store->Get(ctx_, "a");
    if (!c.readable) {
      // The plain error is expected with no parser detail attached, and it must not turn into
      // not-found, which would suggest that the key was never stored.
      EXPECT_TRUE(got.error().SameAs(ErrVaultUnreadable)) << got.error().Text();
      EXPECT_EQ(Vault(), c.doc) << "reading never changes the item";
      continue;
    }
    if (c.items.contains("a")) {
      EXPECT_EQ(got.value_or("?"), c.items.at("a"));
    } else {
      EXPECT_TRUE(Is(got.error(), ErrCredentialNotFound));
    }
  }
}

TEST_F(CredentialStoreTest, FailedWriteChangesNothing) {
  ASSERT_TRUE(vault_->Set(ctx_, "a", "1"));
  const std::string before = Vault();
  // Fails one write. The cache may take the new value after the keychain has accepted it, not
  // before; otherwise the Get below would return "2" while the keychain still held "1".
  keychain_->Fail(Op::kSet, NewError("keychain: write item: disk full"), 1);
  EXPECT_EQ(vault_->Set(ctx_, "a", "2").error().Text(),
            "platform: credential store: keychain: write item: disk full");
  // The earlier fault was used up by the Set, so the Delete needs one of its own.
  keychain_->Fail(Op::kSet, NewError("keychain: write item: disk full"), 1);
  EXPECT_FALSE(vault_->Delete(ctx_, "a"));
  EXPECT_EQ(Vault(), before);
  EXPECT_EQ(vault_->Get(ctx_, "a").value_or("?"), "1");
  // The next write carries the cache as it was, not the failed change.
  ASSERT_TRUE(vault_->Set(ctx_, "b", "2"));
  EXPECT_EQ(Vault(), R"({"v":1,"items":{"a":"1","b":"2"}})");
}

TEST_F(CredentialStoreTest, OversizedValueIsRefusedBeforeTheKeychain) {
  // With the keychain unavailable, a size check made after the first keychain call would show up
  // as a different error.
  keychain_->SetUnavailable(true);
  for (std::string_view key : {"k", "deployment.op.op-1.X"}) {
    auto got = vault_->Set(ctx_, key, std::string(2561, 'v'));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "platform: credential value is 2561 bytes, more than 2560");
    EXPECT_TRUE(Is(got.error(), ErrCredentialValueTooLarge));
  }
  EXPECT_TRUE(keychain_->Log().empty());
}

TEST_F(CredentialStoreTest, ValueThatJSONCannotCarryIsRefused) {
  // These two bytes are not valid UTF-8, so they cannot go into the JSON document. The refusal
  // comes before the write, and no vault item appears.
  auto bad = vault_->Set(ctx_, "a", "\xff\xfe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "platform: encode credential vault: credential is not valid UTF-8");
  EXPECT_EQ(Vault(), "<missing>");
  // Operation keys are items of their own and keep any bytes.
  ASSERT_TRUE(vault_->Set(ctx_, "deployment.op.op-1.X", std::string("\xff\0", 2)));
  // The explicit length of 2 keeps the NUL; without it the expected string would be one byte long.
  EXPECT_EQ(vault_->Get(ctx_, "deployment.op.op-1.X").value_or("?"), std::string("\xff\0", 2));
}

TEST_F(CredentialStoreTest, Migration) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string want_vault;
    bool own_item_left;
  };
  // The rows fix the order of a move: the vault is written first and the separate item deleted
  // second. If the write fails, the old item is still there; if the delete fails, both copies
  // exist. A failure thus never loses the value, and Get returns it in each row.
  const Case cases[] = {
      {"moves", [] {}, R"({"v":1,"items":{"old":"v"}})", false},
      {"vault write fails", [&] { keychain_->Fail(Op::kSet, NewError("keychain: busy"), 1, "vault"); },
       "<missing>", true},
      {"own item delete fails", [&] { keychain_->Fail(Op::kDelete, NewError("keychain: busy"), 1, "old"); },
       R"({"v":1,"items":{"old":"v"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's keychain, which Vault() reads and the inject functions look up when
    // called. The fixture's own stores still point at the earlier one, so a local store is used.
    keychain_ = std::make_shared<MemoryKeychain>();
    auto store = NewCredentialStore(keychain_, std::string(kService));
    keychain_->Put(kService, "old", "v");
    c.inject();
    EXPECT_EQ(store->Get(ctx_, "old").value_or("?"), "v");
    EXPECT_EQ(Vault(), c.want_vault);
    EXPECT_EQ(keychain_->Peek(kService, "old").has_value(), c.own_item_left);
  }
  // A failure to read the own item is given unchanged.
  keychain_->Fail(Op::kGet, NewError("keychain: busy"), 1, "nothere");
  // The vault loads and lacks this key, so the store turns to the separate item. Its read failure
  // must not be reported as not-found, since the item may well exist.
  EXPECT_EQ(NewCredentialStore(keychain_, std::string(kService))->Get(ctx_, "nothere").error().Text(),
            "platform: credential store: keychain: busy");
}

TEST_F(CredentialStoreTest, DeleteRemovesLeftoverOfTheOldLayout) {
  ASSERT_TRUE(vault_->Set(ctx_, "a", "in vault"));
  keychain_->Put(kService, "a", "old item");
  // The separate item has to go along with the vault entry. If it stayed, the next Get would find
  // it and move it back into the vault, and the deleted key would return.
  ASSERT_TRUE(vault_->Delete(ctx_, "a"));
  EXPECT_FALSE(keychain_->Peek(kService, "a"));
  // Removing the last key leaves an empty document in place; the vault item itself is not deleted.
  EXPECT_EQ(Vault(), R"({"v":1,"items":{}})");

  keychain_->Fail(Op::kDelete, NewError("keychain: busy"), 1, "a");
  // The key is no longer in the vault, yet the separate item is still tried and its failure
  // reported.
  EXPECT_EQ(vault_->Delete(ctx_, "a").error().Text(), "platform: credential store: keychain: busy");
}

TEST_F(CredentialStoreTest, UnreadableVaultReset) {
  struct Case {
    const char* name;
    bool legacy;  // the start-up clean-up
    bool vault_delete_fails;
    bool want_ok;
    bool want_vault_kept;
  };
  // The rows tell the two deletes apart on an unreadable vault. Delete discards the document and
  // succeeds, unless that removal itself fails. DeleteLegacy leaves the document in place and
  // reports it as unreadable.
  const Case cases[] = {
      {"sign-out resets", false, false, true, false},
      {"reset fails", false, true, false, true},
      {"start-up clean-up keeps it", true, false, false, true},
  };
  // Valid JSON with version 2, holding a refresh token that the clean-up must not destroy.
  const std::string unreadable = R"({"v":2,"items":{"cloudflare.oauth.refresh-token":"keep me"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_ = std::make_shared<MemoryKeychain>();
    keychain_->Put(kService, "vault", unreadable);
    keychain_->Put(kService, std::string(kKeyLegacyAccountID), "legacy");
    if (c.vault_delete_fails) keychain_->Fail(Op::kDelete, NewError("keychain: busy"), 1, "vault");
    auto store = NewCredentialStore(keychain_, std::string(kService));
    auto got =
        c.legacy ? store->DeleteLegacy(ctx_, kKeyLegacyAccountID) : store->Delete(ctx_, kKeyLegacyAccountID);
    EXPECT_EQ(got.has_value(), c.want_ok) << ErrorOf(got).Text();
    EXPECT_EQ(Vault() == unreadable, c.want_vault_kept);
    if (c.legacy) {
      // DeleteLegacy returns an error here, but it has still removed the separate item, so its
      // error does not mean that nothing was done.
      EXPECT_FALSE(keychain_->Peek(kService, kKeyLegacyAccountID)) << "the old item itself goes";
      EXPECT_TRUE(Is(store->Get(ctx_, kKeyOAuthRefreshToken).error(), ErrVaultUnreadable));
    }
  }
}

TEST_F(CredentialStoreTest, LegacyCleanUpOnAReadableVault) {
  // One legacy key is placed in the vault and the other as a separate item, so the clean-up is
  // tested in both places where such a key can be.
  ASSERT_TRUE(vault_->Set(ctx_, std::string(kKeyLegacyAPIToken), "old"));
  ASSERT_TRUE(vault_->Set(ctx_, std::string(kKeyOAuthAccountName), "name"));
  keychain_->Put(kService, std::string(kKeyLegacyAccountID), "old id");
  EXPECT_TRUE(vault_->DeleteLegacy(ctx_, kKeyLegacyAPIToken));
  EXPECT_TRUE(vault_->DeleteLegacy(ctx_, kKeyLegacyAccountID));
  // The account name is not a legacy key here and must survive the rewrite of the document.
  EXPECT_EQ(Vault(), R"({"v":1,"items":{"cloudflare.oauth.account-name":"name"}})");
  EXPECT_EQ(keychain_->Keys(kService), std::vector<std::string>{"vault"});
}

// Stored items are looked up by these exact strings, so a change to a format would leave existing
// credentials out of reach. The two service names keep the items of the two build kinds apart.
TEST(CredentialKeys, Table) {
  EXPECT_EQ(AdminTokenKey("0123456789abcdef0123456789abcdef", "bot"),
            "admin-token/0123456789abcdef0123456789abcdef/bot");
  EXPECT_EQ(OperationSecretKey("op-00", "MCP_X"), "deployment.op.op-00.MCP_X");
  EXPECT_EQ(KeychainService(true), "com.plumtide.bot");
  EXPECT_EQ(KeychainService(false), "com.plumtide.bot.dev");
}

}  // namespace
}  // namespace plumtide::platform
