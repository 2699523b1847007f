#include "auth/oauth.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/errors.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace plumtide::auth {

OAuthEndpoints EndpointsFor(std::string_view host) {
  std::string h(host);
  while (!h.empty() && h.back() == '/') h.pop_back();
  return {h + "/oauth2/auth", h + "/oauth2/token", h + "/oauth2/revoke"};
}

Expected<std::string> NewVerifier() {
  auto bytes = encoding::RandomBytes(48);
  if (!bytes) return Fail(NewAuthError(std::string(kCodeExchangeFailed), "cannot generate PKCE material", bytes.error()));
  return encoding::Base64URLEncode(*bytes);
}
Expected<std::string> NewState() {
  auto bytes = encoding::RandomBytes(16);
  if (!bytes) {
    return Fail(NewAuthError(std::string(kCodeExchangeFailed), "cannot generate the login state", bytes.error()));
  }
  return encoding::Base64URLEncode(*bytes);
}
std::string CodeChallenge(std::string_view verifier) { return encoding::Base64URLEncode(encoding::Sha256(verifier)); }

std::string FormEscape(std::string_view value) { return encoding::PercentEscape(value, "", true); }

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // std::map: keys in byte order
    if (!out.empty()) out.push_back('&');
    out += FormEscape(k);
    out.push_back('=');
    out += FormEscape(v);
  }
  return out;
}

std::string AuthorizeURL(const OAuthEndpoints& endpoints, std::string_view client_id,
                         std::string_view redirect_uri, std::string_view state,
                         std::string_view challenge) {
  return endpoints.Authorize + "?" +
         FormEncode({{"client_id", std::string(client_id)},
                     {"code_challenge", std::string(challenge)},
                     {"code_challenge_method", "S256"},
                     {"redirect_uri", std::string(redirect_uri)},
                     {"response_type", "code"},
                     {"scope", std::string(kScopes)},
                     {"state", std::string(state)}});
}

Expected<TokenResponse> DecodeTokenResponse(std::string_view body) {
  TokenResponse r;
  if (text::TrimSpace(body).empty()) return r;
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (Status s = json::RequireObject(*v, "token response"); !s) return Fail(s.error());
  for (auto [name, field] : {std::pair{"access_token", &r.AccessToken}, {"refresh_token", &r.RefreshToken},
                             {"token_type", &r.TokenType}, {"scope", &r.Scope}, {"error", &r.Error},
                             {"error_description", &r.ErrorDescription}}) {
    if (Status s = json::ReadField(*v, name, *field); !s) return Fail(s.error());
  }
  if (Status s = json::ReadField(*v, "expires_in", r.ExpiresIn); !s) return Fail(s.error());
  return r;
}

http::Client TokenHTTPClient() {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenCallLimit);
  options.redirects = http::RedirectPolicy::Never();
  return http::Client(std::move(options));
}

Expected<TokenAnswer> PostTokenForm(const Context& ctx, const http::Client& client, const std::string& url,
                                    const std::map<std::string, std::string>& form) {
  CancelableContext limited = WithTimeout(ctx, kTokenCallLimit);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = FormEncode(form);
  req.max_body = kTokenAnswerLimit;  // a longer answer is cut here
  auto res = client.Do(limited.ctx, std::move(req));
  limited.cancel();
  if (!res) return Fail(res.error());
  auto body = DecodeTokenResponse(res->body);
  if (!body) return Fail(Wrap("auth: decode token response", body.error()));
  return TokenAnswer{res->status, std::move(*body)};
}

namespace {

std::string ErrorDetail(const TokenResponse& r) {
  if (r.Error.empty()) return "unexpected response";
  if (!r.ErrorDescription.empty()) return r.Error + " (" + r.ErrorDescription + ")";
  return r.Error;
}

bool Success(int status) { return status >= 200 && status <= 299; }

int64_t Lifetime(const TokenResponse& r) {
  return r.ExpiresIn > 0 ? std::min(r.ExpiresIn, kMaxTokenLifetime) : kDefaultTokenLifetime;
}

}  // namespace

Expected<TokenSet> ExchangeCode(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                                const CodeExchange& exchange) {
  const std::string code(kCodeExchangeFailed);
  auto answer = PostTokenForm(ctx, client, endpoints.Token,
                              {{"grant_type", "authorization_code"},
                               {"client_id", exchange.ClientID},
                               {"code", exchange.Code},
                               {"code_verifier", exchange.Verifier},
                               {"redirect_uri", exchange.RedirectURI}});
  if (!answer) {
    return Fail(NewAuthError(code, "could not reach Cloudflare to exchange the authorization code; try again",
                             answer.error()));
  }
  const TokenResponse& r = answer->Body;
  if (Success(answer->Status) && !r.AccessToken.empty()) {
    if (r.RefreshToken.empty()) {
      return Fail(NewAuthError(code,
                               "Cloudflare returned no refresh token; the OAuth client is missing the "
                               "refresh_token grant or offline_access scope"));
    }
    return TokenSet{r.AccessToken, r.RefreshToken, Lifetime(r)};
  }
  return Fail(NewAuthError(code, "Cloudflare refused the authorization code: " + ErrorDetail(r)));
}

Expected<TokenSet> RefreshAccess(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                                 std::string_view client_id, std::string_view refresh_token) {
  const std::string code(kCodeVerifyFailed);
  auto answer = PostTokenForm(ctx, client, endpoints.Token,
                              {{"grant_type", "refresh_token"},
                               {"client_id", std::string(client_id)},
                               {"refresh_token", std::string(refresh_token)}});
  if (!answer) {
    return Fail(NewAuthError(code, "could not reach Cloudflare to refresh the session; try again", answer.error()));
  }
  const TokenResponse& r = answer->Body;
  const int st = answer->Status;
  if (r.Error == "invalid_grant" || r.Error == "invalid_request" ||
      ((st == 400 || st == 401 || st == 403) && r.AccessToken.empty())) {
    return Fail(ErrRefreshInvalid);
  }
  if (Success(st) && !r.AccessToken.empty()) {
    if (r.RefreshToken.empty()) {
      return Fail(NewAuthError(code, "Cloudflare returned no refresh token; a rotation was lost"));
    }
    return TokenSet{r.AccessToken, r.RefreshToken, Lifetime(r)};
  }
  return Fail(NewAuthError(code, "Cloudflare refused to refresh the session: " + ErrorDetail(r)));
}

Status RevokeAccess(const Context& ctx, const http::Client& client, const OAuthEndpoints& endpoints,
                    std::string_view client_id, std::string_view token) {
  auto answer = PostTokenForm(ctx, client, endpoints.Revoke,
                              {{"token", std::string(token)}, {"client_id", std::string(client_id)}});
  if (!answer) return Fail(answer.error());
  if (Success(answer->Status)) return Ok();
  return Fail(fmt::format("auth: revoke returned HTTP {} {}", answer->Status, answer->Body.Error));
}

}  // namespace plumtide::auth
