// A token service over an in-memory keychain, the OAuth emulator and the Cloudflare emulator,
// with a clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "auth/token_service.h"
#include "cloudflare/client.h"
#include "platform/credentials.h"
#include "support/cfemu/emulator.h"
#include "support/keychain/memory_keychain.h"
#include "support/oauthemu/oauth_emulator.h"

namespace plumtide::auth::testing {

inline constexpr std::string_view kService = "com.plumtide.bot.test";

// Members are built in declaration order and oauth's initialiser reads cf.token(), so cf must stay
// above oauth. The lambdas in options capture this, which holds because the atomic member makes
// the struct impossible to copy.
struct Fixture {
  explicit Fixture(oauthemu::Emulator::Options o = {}) : oauth(WithCfToken(std::move(o), cf.token())) {
    store = platform::NewCredentialStore(keychain, std::string(kService));
    options.ClientID = "0123456789abcdef0123456789abcdef";
    options.Endpoints = EndpointsFor(oauth.Origin());
    options.NewAPI = [this](const std::string& access) {
      return cloudflare::newClient([access](const Context&) -> Expected<std::string> { return access; }, "",
                                   cf.BaseURL(), nullptr, nullptr);
    };
    // Reads now_seconds at each call, so a test that stores a new value moves the time from the
    // next reading on.
    options.Now = [this] { return Clock::time_point(std::chrono::seconds(now_seconds.load())); };
  }

  // Fills in the token when the test has not chosen one, so that the access token handed out at
  // sign-in is the one the Cloudflare emulator goes by.
  static oauthemu::Emulator::Options WithCfToken(oauthemu::Emulator::Options o, std::string token) {
    if (o.access_token.empty()) o.access_token = std::move(token);
    return o;
  }

  // Builds the service on the first call, so a test can still change options before it. Later
  // calls return the same instance. There is no lock: make the first call from one thread.
  std::shared_ptr<TokenService> Service() {
    if (!service) service = NewTokenService(store, options);
    return service;
  }

  // The vault's items as the keychain holds them (the raw document).
  std::string Vault() const { return keychain->Peek(kService, "vault").value_or(""); }

  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  cfemu::Emulator cf;
  oauthemu::Emulator oauth;
  std::shared_ptr<platform::CredentialStore> store;
  TokenServiceOptions options;
  std::shared_ptr<TokenService> service;
  std::atomic<int64_t> now_seconds{1'800'000'000};
};

}  // namespace plumtide::auth::testing
