// The Cloudflare authorisation of the one signed-in user: the refresh token and chosen account in
// the credential store, the short-lived access token in memory, refreshed one at a time when it is
// within two minutes of expiry, the connection state, sign-out and the browser sign-in. One
// service lives for the process; every method may be called from any thread at once (lock order:
// the refresh lock before the state lock; no lock is held by the state lock across a call out).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/login.h"
#include "auth/oauth.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace plumtide::platform {
class CredentialStore;
}
namespace plumtide::cloudflare {
class Client;
}

namespace plumtide::auth {

// The build's settings (see src/auth/CMakeLists.txt).
std::string_view BuildOAuthHost();
std::string_view BuildOAuthClientID();  // "" in a build made without one

inline constexpr std::chrono::seconds kExpiryMargin{120};

// The connection state for the page.
struct Connection {
  std::string State;  // "disconnected", "connected", "reauth_required", "unavailable"
  std::string AccountID;
  std::string AccountName;
};

using Clock = std::chrono::system_clock;
// A Cloudflare client whose token source always gives this access token.
using NewAPIFunc = std::function<std::shared_ptr<cloudflare::Client>(const std::string& access_token)>;

struct TokenServiceOptions {
  std::string ClientID = std::string(BuildOAuthClientID());
  OAuthEndpoints Endpoints = EndpointsFor(BuildOAuthHost());
  http::Client HTTP = TokenHTTPClient();
  NewAPIFunc NewAPI;  // empty: the public API with the default HTTP client
  std::vector<int> CallbackPorts = {8756, 8757, 8758};
  std::function<Clock::time_point()> Now;  // empty: the system clock
};

class TokenService : public std::enable_shared_from_this<TokenService> {
 public:
  TokenService(std::shared_ptr<platform::CredentialStore> store, TokenServiceOptions options);
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // Starts a sign-in attempt: PKCE material, the callback listener, the authorisation address,
  // and the wait for the callback on a thread of its own. No network request is made here.
  Expected<std::shared_ptr<LoginSession>> BeginLogin(const Context& ctx);
  // The state with its error: the state is meaningful also when the error is set.
  struct StatusResult {
    Connection Conn;
    plumtide::Error Err;
  };
  StatusResult Status(const Context& ctx);
  // A valid access token (the Cloudflare client's token source).
  Expected<std::string> Token(const Context& ctx);
  plumtide::Status Disconnect(const Context& ctx);

  // Stores a finished sign-in (the three keys, rolled back on a failure) and caches its token.
  plumtide::Status StoreLogin(const Context& ctx, const TokenSet& tokens, const std::string& account_id,
                              const std::string& account_name);
  // Every account the access token reaches, through the paged listing.
  Expected<std::vector<Account>> ListAccounts(const Context& ctx, const std::string& access_token);

  const TokenServiceOptions& options() const { return options_; }

 private:
  bool CachedToken(std::string& out);  // under mu_
  Clock::time_point Now() const;

  std::mutex mu_;         // access_, expires_at_, reauth_
  std::mutex refreshMu_;  // one refresh, sign-in store or sign-out at a time
  std::shared_ptr<platform::CredentialStore> store_;
  TokenServiceOptions options_;
  std::string access_;
  Clock::time_point expires_at_{};
  bool reauth_ = false;
  // A rotated refresh token the store refused; stored again before the next refresh.
  std::string unstored_refresh_;  // under refreshMu_
};

// The service over the store; deletes the keys of the older sign-in before it is given.
std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<platform::CredentialStore> store,
                                              TokenServiceOptions options = {});

}  // namespace plumtide::auth
