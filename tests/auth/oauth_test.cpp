/*
 * Tests the OAuth building blocks below the token service: the PKCE values and authorization
 * address, the judging of token answers, revocation, and ending a call by its context. The address
 * test is plain string work; the others send real HTTP requests to an emulator whose answers they
 * script. The main table feeds one answer to both ExchangeCode and RefreshAccess, because the same
 * body can mean different things to them: a failed exchange has a single error code, while a
 * failed refresh must separate a dead session from a passing fault.
 */
#include "auth/oauth.h"

#include <gtest/gtest.h>

#include <map>

#include "auth/errors.h"
#include "base/encoding.h"
#include "support/oauthemu/oauth_emulator.h"

namespace plumtide::auth {
namespace {

// Splits the query into undecoded names and values. "a=1&b=2" gives the pair at 0 to 3, then the
// one from 4 to the end. A repeated name keeps its last value in the map, while order records each
// occurrence. A pair without '=' gets its own name as the value, because npos + 1 wraps to 0.
std::map<std::string, std::string> QueryOf(const std::string& url, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  size_t pos = 0;
  // The <= lets an empty query or a trailing '&' produce one empty pair instead of being dropped,
  // so a stray separator would show up in order.
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    if (order) order->push_back(pair.substr(0, eq));
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

TEST(OAuthTest, PKCEAndAuthorizationAddress) {
  std::string verifier = NewVerifier().value();
  std::string state = NewState().value();
  // PKCE allows verifiers of 43 to 128 characters, so 64 is within the range.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_NE(verifier, NewVerifier().value());
  std::string challenge = CodeChallenge(verifier);
  EXPECT_EQ(challenge, encoding::Base64URLEncode(encoding::Sha256(verifier)));
  // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters. A padded
  // encoding would give 44, and PKCE's S256 method wants it unpadded.
  EXPECT_EQ(challenge.size(), 43u);

  OAuthEndpoints ep = EndpointsFor("https://dash.cloudflare.com");
  EXPECT_EQ(ep.Authorize, "https://dash.cloudflare.com/oauth2/auth");
  EXPECT_EQ(ep.Token, "https://dash.cloudflare.com/oauth2/token");
  EXPECT_EQ(ep.Revoke, "https://dash.cloudflare.com/oauth2/revoke");

  std::string url = AuthorizeURL(ep, "0123456789abcdef0123456789abcdef", "http://127.0.0.1:8756/callback", state,
                                 challenge);
  ASSERT_TRUE(url.starts_with("https://dash.cloudflare.com/oauth2/auth?"));
  std::vector<std::string> order;
  auto q = QueryOf(url, &order);
  // Checks the names and their sequence together, so a parameter that is added, lost or doubled
  // fails as well as one that moves.
  EXPECT_EQ(order, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                             "response_type", "scope", "state"}));
  // Values are compared as sent. Colons and slashes must be escaped here, while the spaces between
  // scopes become '+'.
  EXPECT_EQ(q["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A8756%2Fcallback");
  EXPECT_EQ(q["scope"],
            "offline_access+workers-scripts.edit+workers-r2.write+workers-observability.write+"
            "workers-observability-telemetry.write+account-settings.read");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["state"], state);
}

// One scripted answer from the token endpoint and what each of the two calls must make of it.
struct AnswerCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  int status;
  std::string body;
  std::string content_type = "application/json";
  // Expected outcome: the error's whole text, or "" for success.
  std::string exchange_error;
  std::string refresh_error;  // "invalid" for ErrRefreshInvalid
  // Expected lifetime in seconds, compared when a call succeeds; rows that fail leave it at 0.
  int64_t lifetime = 0;
};

class TokenAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TokenAnswerTest, ExchangeAndRefreshJudgeTheAnswer) {
  const AnswerCase& c = GetParam();
  oauthemu::Emulator emu;
  OAuthEndpoints ep = EndpointsFor(emu.Origin());
  http::Client client = TokenHTTPClient();
  const std::string client_id = "0123456789abcdef0123456789abcdef";

  // The scripted answer takes the place of the emulator's own judgement, which is why a made-up
  // code and verifier can succeed in the rows that expect it.
  emu.FailToken({c.status, c.body, c.content_type});
  auto exchanged = ExchangeCode(Background(), client, ep, {client_id, "code", "verifier", "http://127.0.0.1:8756/callback"});
  if (c.exchange_error.empty()) {
    ASSERT_TRUE(exchanged) << exchanged.error().Text();
    EXPECT_EQ(exchanged->Access, "acc");
    EXPECT_EQ(exchanged->Refresh, "ref");
    EXPECT_EQ(exchanged->Lifetime, c.lifetime);
  } else {
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(domain::CodeOf(exchanged.error()), "AUTH_OAUTH_EXCHANGE_FAILED");
    EXPECT_EQ(exchanged.error().Text(), c.exchange_error);
  }

  // Sets the same answer again so that the refresh is judged on exactly what the exchange
  // received.
  emu.FailToken({c.status, c.body, c.content_type});
  auto refreshed = RefreshAccess(Background(), client, ep, client_id, "the-refresh-token");
  if (c.refresh_error.empty()) {
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
    EXPECT_EQ(refreshed->Refresh, "ref");
    EXPECT_EQ(refreshed->Lifetime, c.lifetime);
  } else if (c.refresh_error == "invalid") {
    ASSERT_FALSE(refreshed);
    // Checked by identity and not by text, so a caller can recognise a session that is beyond
    // refreshing whatever the wording.
    EXPECT_TRUE(Is(refreshed.error(), ErrRefreshInvalid)) << refreshed.error().Text();
  } else {
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(domain::CodeOf(refreshed.error()), "AUTH_VERIFY_FAILED");
    EXPECT_EQ(refreshed.error().Text(), c.refresh_error);
    // The refresh token is a credential and must not leak into an error that may be shown or
    // logged.
    EXPECT_EQ(refreshed.error().Text().find("the-refresh-token"), std::string::npos);
  }
}

// Beginnings shared by several rows; each row adds the error code or "unexpected response" that
// the answer leads to.
const std::string kRefusedCode = "AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare refused the authorization code: ";
const std::string kRefusedRefresh = "AUTH_VERIFY_FAILED: Cloudflare refused to refresh the session: ";
const std::string kUnreachableCode =
    "AUTH_OAUTH_EXCHANGE_FAILED: could not reach Cloudflare to exchange the authorization code; try again";
const std::string kUnreachableRefresh =
    "AUTH_VERIFY_FAILED: could not reach Cloudflare to refresh the session; try again";

// Lifetimes of 0 and -5 fall back to 3600, and 7600000000 is capped at kMaxTokenLifetime. For a
// refresh, 400, 401 and an error sent with status 200 mean an invalid session, while 403, 500 and
// 503 do not, so an outage is not taken for a lost sign-in. The 403 row shows that tokens in a
// refused answer are ignored. Bodies that cannot be read as the expected JSON count as
// unreachable; 70000 characters of padding exceed 64 KiB (65536 bytes), so that answer is cut and
// no longer parses.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswerTest,
    ::testing::Values(
        AnswerCase{"ok", 200, R"({"access_token":"acc","refresh_token":"ref","expires_in":90})", "application/json",
                   "", "", 90},
        AnswerCase{"zero_lifetime", 200, R"({"access_token":"acc","refresh_token":"ref","expires_in":0})",
                   "application/json", "", "", 3600},
        AnswerCase{"lifetime_beyond_the_clock", 200,
                   R"({"access_token":"acc","refresh_token":"ref","expires_in":7600000000})", "application/json", "", "",
                   kMaxTokenLifetime},
        AnswerCase{"negative_lifetime", 201, R"({"access_token":"acc","refresh_token":"ref","expires_in":-5})",
                   "application/json", "", "", 3600},
        AnswerCase{"no_refresh_token", 200, R"({"access_token":"acc","expires_in":60})", "application/json",
                   "AUTH_OAUTH_EXCHANGE_FAILED: Cloudflare returned no refresh token; the OAuth client is missing "
                   "the refresh_token grant or offline_access scope",
                   "AUTH_VERIFY_FAILED: Cloudflare returned no refresh token; a rotation was lost"},
        AnswerCase{"invalid_grant_described", 400, R"({"error":"invalid_grant","error_description":"code used"})",
                   "application/json", kRefusedCode + "invalid_grant (code used)", "invalid"},
        AnswerCase{"error_without_description", 400, R"({"error":"invalid_client"})", "application/json",
                   kRefusedCode + "invalid_client", "invalid"},
        AnswerCase{"invalid_request_with_200", 200, R"({"error":"invalid_request"})", "application/json",
                   kRefusedCode + "invalid_request", "invalid"},
        AnswerCase{"unauthorized_empty_object", 401, "{}", "application/json", kRefusedCode + "unexpected response",
                   "invalid"},
        AnswerCase{"forbidden_with_token", 403, R"({"access_token":"acc","refresh_token":"ref"})",
                   "application/json", kRefusedCode + "unexpected response", kRefusedRefresh + "unexpected response"},
        AnswerCase{"server_error_json", 500, "{}", "application/json", kRefusedCode + "unexpected response",
                   kRefusedRefresh + "unexpected response"},
        AnswerCase{"server_error_described", 503, R"({"error":"temporarily_unavailable"})", "application/json",
                   kRefusedCode + "temporarily_unavailable", kRefusedRefresh + "temporarily_unavailable"},
        AnswerCase{"not_json", 502, "<html>bad gateway</html>", "text/html", kUnreachableCode, kUnreachableRefresh},
        AnswerCase{"wrong_member_type", 200, R"({"access_token":"acc","expires_in":"soon"})", "application/json",
                   kUnreachableCode, kUnreachableRefresh},
        AnswerCase{"over_64_kib_cut", 200,
                   R"({"access_token":"acc","refresh_token":"ref","pad":")" + std::string(70000, 'x') + "\"}",
                   "application/json", kUnreachableCode, kUnreachableRefresh}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.name); });

// Revokes once with the client ID the emulator accepts and once with another. The refusal must
// carry both the HTTP status and the error code from the body.
TEST(OAuthTest, RevokeJudgesTheStatus) {
  oauthemu::Emulator emu;
  OAuthEndpoints ep = EndpointsFor(emu.Origin());
  http::Client client = TokenHTTPClient();
  EXPECT_TRUE(RevokeAccess(Background(), client, ep, "0123456789abcdef0123456789abcdef", "tok"));
  EXPECT_EQ(emu.Revoked(), std::vector<std::string>{"tok"});
  auto refused = RevokeAccess(Background(), client, ep, "another-client", "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "auth: revoke returned HTTP 401 invalid_client");
}

TEST(OAuthTest, TokenCallEndsWithItsContext) {
  oauthemu::Emulator emu;
  // The answer would come long after any loaded machine has made the call and seen its end.
  emu.SetTokenDelay(std::chrono::seconds(30));
  // The deadline is far shorter than the emulator's delay, so the context is what ends the call.
  CancelableContext ctx = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto got = RefreshAccess(ctx.ctx, TokenHTTPClient(), EndpointsFor(emu.Origin()), "c", "r");
  ASSERT_FALSE(got);
  EXPECT_EQ(domain::CodeOf(got.error()), "AUTH_VERIFY_FAILED");
  // The deadline must stay findable beneath the AUTH_VERIFY_FAILED code, so that callers can tell
  // a timeout from a refusal.
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().Text();
  // Half of the 30-second delay: staying below it shows that the call did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace plumtide::auth
