/*
 * Checks how a sign-in is stored, refreshed, rolled back and given up, using an emulated OAuth
 * server, an in-memory keychain and a clock that the tests move. Token answers from memory while
 * at least 120 seconds remain; after that it spends the stored refresh token, which the server
 * replaces with a new one. Keychain and server faults are set through the fixture ahead of the
 * call they should hit. The outcome is then read from several sides: the service's own answer, the
 * stored vault and the tokens the server still accepts.
 */
#include "auth/token_service.h"

#include <gtest/gtest.h>

#include "auth/errors.h"
#include "auth/fixture.h"

namespace plumtide::auth {
namespace {

using testing::Fixture;
using plumtide::testing::MemoryKeychain;

const std::string kAccount = "0123456789abcdef0123456789abcdef";

// A sign-in stored with the refresh token "r0", which the emulator accepts.
void SignIn(Fixture& f, int64_t lifetime = 3600) {
  f.oauth.AddRefreshToken("r0");
  // A failed ASSERT leaves only this helper, so the calling test still goes on; ASSERT also
  // requires the void return type.
  ASSERT_TRUE(f.Service()->StoreLogin(Background(), {"a0", "r0", lifetime}, kAccount, "Personal"));
}

TEST(TokenServiceTest, ExpiryMargin) {
  struct Case {
    int remaining;
    bool refreshed;
  };
  for (Case c : {Case{121, false}, Case{120, false}, Case{119, true}}) {
    SCOPED_TRACE(c.remaining);
    Fixture f;
    SignIn(f, 3600);
    // Moves the clock instead of waiting: for 119 seconds remaining it goes forward 3600 - 119 =
    // 3481, one second inside the margin.
    f.now_seconds += 3600 - c.remaining;
    auto token = f.Service()->Token(Background());
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(f.oauth.TokenRequests("refresh_token"), c.refreshed ? 1 : 0);
    EXPECT_EQ(*token == "a0", !c.refreshed);
  }
}

TEST(TokenServiceTest, RefreshStoresTheRotatedTokenAndCachesTheNewAccessToken) {
  Fixture f;
  SignIn(f, 60);  // already inside the margin
  auto token = f.Service()->Token(Background());
  ASSERT_TRUE(token) << token.error().Text();
  auto live = f.oauth.LiveRefreshTokens();
  ASSERT_EQ(live.size(), 1u);
  // The refresh spent "r0"; the store must hold its successor, or the next refresh would present a
  // dead token.
  EXPECT_FALSE(live.contains("r0"));
  EXPECT_EQ(*f.store->Get(Background(), "cloudflare.oauth.refresh-token"), *live.begin());
  // The fresh token comes from memory until it nears its end.
  EXPECT_EQ(*f.Service()->Token(Background()), *token);
  EXPECT_EQ(f.oauth.TokenRequests("refresh_token"), 1);
}

TEST(TokenServiceTest, RefusedRefreshNeedsANewSignIn) {
  Fixture f;
  // The emulator was never given "spent", so it refuses the refresh. The second pass shows that
  // the refusal lasts and reads the same.
  ASSERT_TRUE(f.Service()->StoreLogin(Background(), {"a0", "spent", 60}, kAccount, "Personal"));
  for (int i = 0; i < 2; ++i) {
    auto token = f.Service()->Token(Background());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), "AUTH_REAUTH_REQUIRED: Cloudflare no longer accepts this authorization; sign in again");
  }
  auto st = f.Service()->Status(Background());
  EXPECT_FALSE(st.Err);
  EXPECT_EQ(st.Conn.State, "reauth_required");
  EXPECT_EQ(st.Conn.AccountID, kAccount);
  EXPECT_EQ(st.Conn.AccountName, "Personal");

  // A new sign-in has to lift the refused state, and its "a0" is then served as it stands, without
  // a refresh.
  SignIn(f);
  EXPECT_EQ(f.Service()->Status(Background()).Conn.State, "connected");
  EXPECT_EQ(*f.Service()->Token(Background()), "a0");
}

TEST(TokenServiceTest, UnstoredRotationIsStoredBeforeTheNextRefresh) {
  Fixture f;
  SignIn(f, 60);
  // Refuses a single vault write, which falls after the server has already rotated the token: the
  // refresh succeeds there but cannot be saved here.
  f.keychain->Fail(MemoryKeychain::Op::kSet, NewError("keychain: locked"), 1, "vault");
  auto first = f.Service()->Token(Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(domain::CodeOf(first.error()), "CREDENTIAL_STORE_FAILURE");
  EXPECT_EQ(first.error().Text(), "CREDENTIAL_STORE_FAILURE: cannot access the system credential store");
  auto live = f.oauth.LiveRefreshTokens();  // "r0" is spent; only the memory holds the new one
  ASSERT_EQ(live.size(), 1u);
  const std::string rotated = *live.begin();
  EXPECT_EQ(*f.store->Get(Background(), "cloudflare.oauth.refresh-token"), "r0");

  auto second = f.Service()->Token(Background());
  ASSERT_TRUE(second) << second.error().Text();
  // One request from the failed call and one from this one. This one must have presented the
  // rotated token, since "r0" was already spent.
  EXPECT_EQ(f.oauth.TokenRequests("refresh_token"), 2);
  live = f.oauth.LiveRefreshTokens();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live.contains(rotated));
  EXPECT_EQ(*f.store->Get(Background(), "cloudflare.oauth.refresh-token"), *live.begin());
}

TEST(TokenServiceTest, UnreachableTokenEndpointChangesNothing) {
  Fixture f;
  SignIn(f, 60);
  f.oauth.FailToken({503, "<html></html>", "text/html"});
  auto token = f.Service()->Token(Background());
  ASSERT_FALSE(token);
  EXPECT_EQ(domain::CodeOf(token.error()), "AUTH_VERIFY_FAILED");
  EXPECT_EQ(f.Service()->Status(Background()).Conn.State, "connected");
  // The 503 stood for one request only and "r0" was not spent, so the same sign-in can refresh
  // now.
  EXPECT_TRUE(f.Service()->Token(Background()));
}

TEST(TokenServiceTest, StatusAndTokenWithoutSignIn) {
  Fixture f;
  auto st = f.Service()->Status(Background());
  EXPECT_FALSE(st.Err);
  EXPECT_EQ(st.Conn.State, "disconnected");
  auto token = f.Service()->Token(Background());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "AUTH_NOT_CONNECTED: no Cloudflare account is connected");

  // A refresh token without an account id is no connection either.
  ASSERT_TRUE(f.store->Set(Background(), "cloudflare.oauth.refresh-token", "r"));
  EXPECT_EQ(f.Service()->Status(Background()).Conn.State, "disconnected");
}

TEST(TokenServiceTest, NoKeychainIsUnavailable) {
  Fixture f;
  f.keychain->SetUnavailable(true);
  auto st = f.Service()->Status(Background());
  EXPECT_EQ(st.Conn.State, "unavailable");
  EXPECT_EQ(domain::CodeOf(st.Err), "CREDENTIAL_STORE_UNAVAILABLE");
  EXPECT_EQ(st.Err.Text(), "CREDENTIAL_STORE_UNAVAILABLE: the system credential store is unavailable");
  // Token must not answer AUTH_NOT_CONNECTED here: a store that cannot be read does not tell
  // whether a sign-in exists.
  EXPECT_EQ(domain::CodeOf(f.Service()->Token(Background()).error()), "CREDENTIAL_STORE_UNAVAILABLE");
}

TEST(TokenServiceTest, StoreLoginRollsBackAFailedWrite) {
  struct Case {
    const char* name;
    bool earlier_login;
  };
  for (Case c : {Case{"over an earlier sign-in", true}, Case{"first sign-in", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.earlier_login) {
      ASSERT_TRUE(f.Service()->StoreLogin(Background(), {"old-a", "old-r", 3600}, "1111", "Old"));
    }
    // The second write of the next sign-in fails.
    int sets = 0;
    f.keychain->SetHook([&](MemoryKeychain::Op op, std::string_view key) {
      if (op == MemoryKeychain::Op::kSet && key == "vault" && ++sets == 1) {
        // Armed during the first write, the fault hits the one after it. Its count of 1 lets later
        // writes work, which putting back the earlier sign-in depends on. The conditions before
        // ++sets short-circuit, so only vault writes are counted.
        f.keychain->Fail(MemoryKeychain::Op::kSet, NewError("keychain: write refused"), 1, "vault");
      }
    });
    auto st = f.Service()->StoreLogin(Background(), {"new-a", "new-r", 3600}, kAccount, "New");
    // The hook holds a reference to sets, which is destroyed before f, so it must be gone before
    // this scope ends.
    f.keychain->SetHook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "CREDENTIAL_STORE_FAILURE: cannot access the system credential store");
    auto conn = f.Service()->Status(Background()).Conn;
    if (c.earlier_login) {
      EXPECT_EQ(*f.store->Get(Background(), "cloudflare.oauth.refresh-token"), "old-r");
      EXPECT_EQ(conn.State, "connected");
      EXPECT_EQ(conn.AccountID, "1111");
      // Getting "old-a" shows that memory was put back too: the emulator was never given "old-r",
      // so a refresh would have failed.
      EXPECT_EQ(*f.Service()->Token(Background()), "old-a");
    } else {
      EXPECT_TRUE(Is(f.store->Get(Background(), "cloudflare.oauth.refresh-token").error(),
                     platform::ErrCredentialNotFound));
      EXPECT_EQ(conn.State, "disconnected");
    }
    EXPECT_EQ(f.Vault().find("new-r"), std::string::npos);
  }
}

TEST(TokenServiceTest, DisconnectRevokesAndLeavesNoCredential) {
  Fixture f;
  SignIn(f);
  ASSERT_TRUE(f.Service()->Disconnect(Background()));
  EXPECT_EQ(f.oauth.Revoked(), std::vector<std::string>{"r0"});
  EXPECT_TRUE(f.oauth.LiveRefreshTokens().empty());
  EXPECT_EQ(f.Vault().find("cloudflare.oauth"), std::string::npos) << f.Vault();
  EXPECT_EQ(f.Service()->Status(Background()).Conn.State, "disconnected");
  EXPECT_EQ(domain::CodeOf(f.Service()->Token(Background()).error()), "AUTH_NOT_CONNECTED");

  // Without a stored sign-in nothing is revoked.
  ASSERT_TRUE(f.Service()->Disconnect(Background()));
  EXPECT_EQ(f.oauth.Revoked().size(), 1u);
}

TEST(TokenServiceTest, DisconnectClearsMemoryEvenWhenAKeyStays) {
  Fixture f;
  SignIn(f);
  // The count of -1 keeps the fault on until ClearFaults, so the sign-out cannot write the vault
  // at all, while its revocation still goes through.
  f.keychain->Fail(MemoryKeychain::Op::kSet, NewError("keychain: write refused"), -1, "vault");
  auto st = f.Service()->Disconnect(Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(domain::CodeOf(st.error()), "CREDENTIAL_STORE_FAILURE");
  f.keychain->ClearFaults();
  // The access token is gone from memory: the next Token must refresh (and "r0" was revoked).
  EXPECT_EQ(domain::CodeOf(f.Service()->Token(Background()).error()), "AUTH_REAUTH_REQUIRED");
}

TEST(TokenServiceTest, LegacyKeysAreDeletedAtStart) {
  Fixture f;
  f.keychain->Put(testing::kService, "cloudflare.api-token", "legacy-token");
  f.keychain->Put(testing::kService, "cloudflare.account-id", "legacy-account");
  // This call alone brings the service up, so the old entries have to be in the keychain before
  // it.
  f.Service();
  EXPECT_FALSE(f.keychain->Peek(testing::kService, "cloudflare.api-token"));
  EXPECT_FALSE(f.keychain->Peek(testing::kService, "cloudflare.account-id"));
}

TEST(TokenServiceTest, BuildWithoutClientIDRefusesTheSignIn) {
  Fixture f;
  f.options.ClientID.clear();
  auto session = f.Service()->BeginLogin(Background());
  ASSERT_FALSE(session);
  EXPECT_EQ(domain::CodeOf(session.error()), "AUTH_OAUTH_NOT_CONFIGURED");
  EXPECT_TRUE(session.error().Text().starts_with("AUTH_OAUTH_NOT_CONFIGURED: 此版本"));
}

}  // namespace
}  // namespace plumtide::auth
