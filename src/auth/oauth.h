// The OAuth 2.0 pieces of the Cloudflare sign-in: PKCE material and state, the authorisation
// address, form encoding, and the token-endpoint client (code exchange, refresh, revocation).
// Everything here is a pure function or a call over a shared http::Client; any thread may use it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace plumtide::auth {

// The Cloudflare dashboard's OAuth endpoints.
struct OAuthEndpoints {
  std::string Authorize;
  std::string Token;
  std::string Revoke;
};
// The endpoints at "/oauth2/auth", "/oauth2/token" and "/oauth2/revoke" below `host`
// (scheme and authority, no trailing "/").
OAuthEndpoints EndpointsFor(std::string_view host);

inline constexpr std::string_view kScopes =
    "offline_access workers-scripts.edit workers-r2.write workers-observability.write "
    "workers-observability-telemetry.write account-settings.read";
inline constexpr int64_t kDefaultTokenLifetime = 3600;
// The longest lifetime taken from an answer (a year): a larger "expires_in" would overflow the
// expiry time.
inline constexpr int64_t kMaxTokenLifetime = 366LL * 24 * 3600;
inline constexpr size_t kTokenAnswerLimit = 65536;
inline constexpr std::chrono::seconds kTokenCallLimit{30};

// 48 random bytes in URL-safe Base64 without padding (64 characters); a failing random source
// gives AUTH_OAUTH_EXCHANGE_FAILED "cannot generate PKCE material".
Expected<std::string> NewVerifier();
// 16 random bytes in URL-safe Base64 without padding (22 characters); a failing random source
// gives AUTH_OAUTH_EXCHANGE_FAILED "cannot generate the login state".
Expected<std::string> NewState();
// SHA-256 of the verifier text in URL-safe Base64 without padding (43 characters).
std::string CodeChallenge(std::string_view verifier);

// application/x-www-form-urlencoded: keys in byte order, a blank as "+".
std::string FormEncode(const std::map<std::string, std::string>& values);
// One value escaped as in an HTML form.
std::string FormEscape(std::string_view value);

// The authorisation address of one attempt.
std::string AuthorizeURL(const OAuthEndpoints& endpoints, std::string_view client_id,
                         std::string_view redirect_uri, std::string_view state,
                         std::string_view challenge);

// The tokens of an exchange or a refresh.
struct TokenSet {
  std::string Access;
  std::string Refresh;
  int64_t Lifetime = 0;  // seconds
};

// The token endpoint's JSON answer.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope;
  std::string Error;
  std::string ErrorDescription;
};

// Decodes an answer body; an empty body is an empty answer.
Expected<TokenResponse> DecodeTokenResponse(std::string_view body);

// The HTTP client the token calls use: 30 s, redirects never followed, the process transport
// (and so its proxy function).
http::Client TokenHTTPClient();

struct TokenAnswer {
  int Status = 0;
  TokenResponse Body;
};
// POSTs the form to `url` with a 30-second limit on top of ctx and decodes at most 64 KiB of
// the answer. Transport failures are given as they are; a decode failure as
// "auth: decode token response: ...".
Expected<TokenAnswer> PostTokenForm(const Context& ctx, const http::Client& client, const std::string& url,
                                    const std::map<std::string, std::string>& form);

struct CodeExchange {
  std::string ClientID;
  std::string Code;
  std::string Verifier;
  std::string RedirectURI;
};
// AUTH_OAUTH_EXCHANGE_FAILED on every failure.
Expected<TokenSet> ExchangeCode(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                                const CodeExchange& exchange);
// ErrRefreshInvalid when the refresh token was refused, AUTH_VERIFY_FAILED otherwise.
Expected<TokenSet> RefreshAccess(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                                 std::string_view client_id, std::string_view refresh_token);
// "auth: revoke returned HTTP %d %s" for a refusal.
Status RevokeAccess(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                    std::string_view client_id, std::string_view token);

}  // namespace plumtide::auth
