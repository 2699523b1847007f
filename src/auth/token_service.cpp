#include "auth/token_service.h"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "auth/callback.h"
#include "auth/errors.h"
#include "base/encoding.h"
#include "base/text.h"
#include "cloudflare/client.h"
#include "platform/credentials.h"

namespace plumtide::auth {

namespace {

constexpr std::string_view kRefreshKey = platform::kKeyOAuthRefreshToken;
constexpr std::string_view kAccountIDKey = platform::kKeyOAuthAccountID;
constexpr std::string_view kAccountNameKey = platform::kKeyOAuthAccountName;

Error Coded(std::string_view code, std::string message, Error wrapped = {}) {
  return NewAuthError(std::string(code), std::move(message), std::move(wrapped));
}

bool IsContextEnd(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

// One attempt. Its run holds a reference to it until the run has finished, so a caller may drop
// the session at any time.
class LoginAttempt final : public LoginSession, public std::enable_shared_from_this<LoginAttempt> {
 public:
  LoginAttempt(std::shared_ptr<TokenService> service, std::shared_ptr<CallbackServer> server, std::string verifier,
               std::string state, std::string url, CancelableContext ctx)
      : service_(std::move(service)),
        server_(std::move(server)),
        redirect_(server_->RedirectURI()),
        verifier_(std::move(verifier)),
        state_(std::move(state)),
        url_(std::move(url)),
        ctx_(std::move(ctx)) {}

  void Start() {
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  }

  std::string AuthURL() const override { return url_; }

  Expected<LoginResult> Wait(const Context& ctx) override {
    bool finished;
    {
      Context::CallbackId id = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finished_ || ctx.Done(); });
      finished = finished_;
      lock.unlock();
      ctx.RemoveOnDone(id);
    }
    if (!finished) {
      Cancel();
      std::lock_guard lock(mu_);
      if (err_) return Fail(err_);
      if (!accounts_.empty()) return LoginResult{accounts_};
      return Fail(Coded(kCodeTimeout, std::string(kMsgTimeout), ctx.Err()));
    }
    std::lock_guard lock(mu_);
    if (err_) return Fail(err_);
    return LoginResult{accounts_};
  }

  Status Complete(const Context& ctx, const std::string& account_id) override {
    TokenSet tokens;
    const Account* chosen = nullptr;
    {
      std::lock_guard lock(mu_);
      // Before the run has finished its results are not ours to read.
      if (!finished_ || tokens_.Refresh.empty() || accounts_.empty()) {
        return Fail(Coded(kCodeNotConnected, "this login has not finished authorizing"));
      }
      for (const Account& a : accounts_) {
        if (a.ID == account_id) {
          chosen = &a;
          break;
        }
      }
      if (!chosen) return Fail(Coded(kCodeNoAccount, "the selected account is not in this authorization"));
      tokens = tokens_;
    }
    // After the run, accounts_ never changes: `chosen` stays valid.
    return service_->StoreLogin(ctx, tokens, chosen->ID, chosen->Name);
  }

  void Cancel() override {
    std::call_once(cancel_once_, [this] {
      ctx_.cancel();
      std::shared_ptr<CallbackServer> server;
      {
        std::lock_guard lock(mu_);
        server = server_;
      }
      if (server) server->Stop();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });  // the port is free once the run has ended
  }

 private:
  void Run() {
    const Context& ctx = ctx_.ctx;
    std::shared_ptr<CallbackServer> server;
    {
      std::lock_guard lock(mu_);
      server = server_;
    }
    Error err;
    TokenSet tokens;
    std::vector<Account> accounts;
    auto cb = server->Await(ctx);
    if (!cb) {
      if (IsContextEnd(cb.error())) {
        err = Coded(kCodeTimeout, std::string(kMsgTimeout), cb.error());
      } else {
        err = Coded(kCodeExchangeFailed, "the authorization callback failed", cb.error());
      }
    } else if (!cb->Error.empty()) {
      err = Coded(kCodeDenied,
                  "authorization was not granted: " + text::Capped(cb->Error) + " " + text::Capped(cb->ErrorDescription));
    } else if (!encoding::ConstantTimeEqual(cb->State, state_)) {
      err = Coded(kCodeStateMismatch, "the authorization response did not match this login attempt");
    } else if (cb->CodeTooLong) {
      err = Coded(kCodeExchangeFailed,
                  fmt::format("the authorization response carried a code longer than {} bytes", kMaxCallbackCode));
    } else if (cb->Code.empty()) {
      err = Coded(kCodeExchangeFailed, "the authorization response carried no code");
    } else {
      auto got = ExchangeCode(ctx, service_->options().HTTP, service_->options().Endpoints,
                              {service_->options().ClientID, cb->Code, verifier_, redirect_});
      if (!got) {
        err = got.error();
      } else {
        tokens = std::move(*got);
        auto listed = service_->ListAccounts(ctx, tokens.Access);
        if (!listed) {
          err = Coded(kCodeNoAccount, "could not read the Cloudflare accounts for this authorization", listed.error());
        } else if (listed->empty()) {
          err = Coded(kCodeNoAccount, "this Cloudflare user has no account to deploy into");
        } else {
          accounts = std::move(*listed);
        }
      }
    }
    // A cancelled attempt ends as the end of its context, whichever step noticed it.
    if (err && ctx.Done() && domain::CodeOf(err) != kCodeTimeout) {
      err = Coded(kCodeTimeout, std::string(kMsgTimeout), ctx.Err());
    }
    {
      std::lock_guard lock(mu_);
      server_.reset();
    }
    server.reset();  // closes the listener (with its grace) before the attempt counts as finished
    std::lock_guard lock(mu_);
    if (err) {
      err_ = err;
    } else {
      tokens_ = std::move(tokens);
      accounts_ = std::move(accounts);
    }
    finished_ = true;
    cv_.notify_all();
    ctx_.cancel();  // releases the attempt's context
  }

  const std::shared_ptr<TokenService> service_;
  std::shared_ptr<CallbackServer> server_;  // under mu_; cleared by the run
  const std::string redirect_;
  const std::string verifier_;
  const std::string state_;
  const std::string url_;
  CancelableContext ctx_;
  std::once_flag cancel_once_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  Error err_;
  TokenSet tokens_;
  std::vector<Account> accounts_;
};

}  // namespace

TokenService::TokenService(std::shared_ptr<platform::CredentialStore> store, TokenServiceOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  if (!options_.Now) options_.Now = [] { return Clock::now(); };
  if (!options_.NewAPI) {
    options_.NewAPI = [](const std::string& access) {
      return cloudflare::New([access](const Context&) -> Expected<std::string> { return access; }, "");
    };
  }
}

Clock::time_point TokenService::Now() const { return options_.Now(); }

Expected<std::shared_ptr<LoginSession>> TokenService::BeginLogin(const Context& ctx) {
  if (options_.ClientID.empty()) {
    return Fail(Coded(kCodeNotConfigured, "此版本在构建时未设置 Cloudflare OAuth 客户端 ID，无法登录 Cloudflare"));
  }
  auto made_verifier = NewVerifier();
  if (!made_verifier) return Fail(made_verifier.error());
  auto made_state = NewState();
  if (!made_state) return Fail(made_state.error());
  std::string verifier = std::move(*made_verifier);
  std::string state = std::move(*made_state);
  auto server = ListenLoopback(options_.CallbackPorts, state);
  if (!server) return Fail(server.error());
  std::shared_ptr<CallbackServer> listener = std::move(*server);
  std::string url = AuthorizeURL(options_.Endpoints, options_.ClientID, listener->RedirectURI(), state,
                                 CodeChallenge(verifier));
  auto attempt = std::make_shared<LoginAttempt>(shared_from_this(), std::move(listener), std::move(verifier),
                                                std::move(state), std::move(url), WithCancel(ctx));
  attempt->Start();
  return attempt;
}

Expected<std::vector<Account>> TokenService::ListAccounts(const Context& ctx, const std::string& access_token) {
  std::shared_ptr<cloudflare::Client> api = options_.NewAPI(access_token);
  auto listed = api->ListAccounts(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<Account> out;
  out.reserve(listed->size());
  for (cloudflare::Account& a : *listed) out.push_back({std::move(a.id), std::move(a.name)});
  return out;
}

bool TokenService::CachedToken(std::string& out) {
  if (access_.empty() || reauth_ || Now() + kExpiryMargin > expires_at_) return false;
  out = access_;
  return true;
}

Expected<std::string> TokenService::Token(const Context& ctx) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (CachedToken(token)) return token;
  }
  std::lock_guard refresh_lock(refreshMu_);
  {
    std::lock_guard lock(mu_);
    if (CachedToken(token)) return token;  // another caller refreshed meanwhile
  }
  std::string refresh;
  if (!unstored_refresh_.empty()) {
    // The newest refresh token never reached the store: store it before it is spent.
    if (auto st = store_->Set(ctx, kRefreshKey, unstored_refresh_); !st) return Fail(CredentialStoreError(st.error()));
    refresh = std::exchange(unstored_refresh_, std::string());
  } else {
    auto stored = store_->Get(ctx, kRefreshKey);
    if (!stored) return Fail(CredentialStoreError(stored.error()));
    refresh = std::move(*stored);
  }
  if (refresh.empty()) return Fail(Coded(kCodeNotConnected, std::string(kMsgNotConnected)));

  auto fresh = RefreshAccess(ctx, options_.HTTP, options_.Endpoints, options_.ClientID, refresh);
  if (!fresh) {
    if (Is(fresh.error(), ErrRefreshInvalid)) {
      std::lock_guard lock(mu_);
      reauth_ = true;
      access_.clear();
      expires_at_ = {};
      return Fail(Coded(kCodeReauthRequired, "Cloudflare no longer accepts this authorization; sign in again",
                        fresh.error()));
    }
    return Fail(fresh.error());
  }
  // The rotated refresh token is kept before its access token is used.
  if (auto st = store_->Set(ctx, kRefreshKey, fresh->Refresh); !st) {
    unstored_refresh_ = fresh->Refresh;
    return Fail(CredentialStoreError(st.error()));
  }
  std::lock_guard lock(mu_);
  access_ = fresh->Access;
  expires_at_ = Now() + std::chrono::seconds(fresh->Lifetime);
  reauth_ = false;
  return fresh->Access;
}

TokenService::StatusResult TokenService::Status(const Context& ctx) {
  auto refresh = store_->Get(ctx, kRefreshKey);
  if (!refresh) {
    if (Is(refresh.error(), platform::ErrCredentialNotFound)) return {{"disconnected"}, {}};
    return {{"unavailable"}, CredentialStoreError(refresh.error())};
  }
  if (refresh->empty()) return {{"disconnected"}, {}};
  auto id = store_->Get(ctx, kAccountIDKey);
  auto name = store_->Get(ctx, kAccountNameKey);
  std::string account_id = id ? *id : std::string();
  if (account_id.empty()) return {{"disconnected"}, {}};
  bool reauth;
  {
    std::lock_guard lock(mu_);
    reauth = reauth_;
  }
  return {{reauth ? "reauth_required" : "connected", account_id, name ? *name : std::string()}, {}};
}

plumtide::Status TokenService::StoreLogin(const Context& ctx, const TokenSet& tokens, const std::string& account_id,
                                          const std::string& account_name) {
  std::lock_guard refresh_lock(refreshMu_);
  struct Snapshot {
    std::string_view key;
    std::string value;
    bool existed = false;
  };
  std::vector<Snapshot> before;
  for (std::string_view key : {kRefreshKey, kAccountIDKey, kAccountNameKey}) {
    auto got = store_->Get(ctx, key);
    if (!got && !Is(got.error(), platform::ErrCredentialNotFound)) return Fail(CredentialStoreError(got.error()));
    before.push_back({key, got ? *got : std::string(), got.has_value()});
  }
  const std::pair<std::string_view, const std::string*> writes[] = {
      {kRefreshKey, &tokens.Refresh}, {kAccountIDKey, &account_id}, {kAccountNameKey, &account_name}};
  for (const auto& [key, value] : writes) {
    auto st = store_->Set(ctx, key, *value);
    if (st) continue;
    std::vector<Error> errs = {CredentialStoreError(st.error())};
    Context keep = WithoutCancel(ctx);
    for (const Snapshot& s : before) {
      auto undone = s.existed ? store_->Set(keep, s.key, s.value) : store_->Delete(keep, s.key);
      if (!undone) errs.push_back(undone.error());
    }
    return Fail(Join(std::move(errs)));
  }
  unstored_refresh_.clear();
  std::lock_guard lock(mu_);
  access_ = tokens.Access;
  expires_at_ = Now() + std::chrono::seconds(tokens.Lifetime);
  reauth_ = false;
  return Ok();
}

plumtide::Status TokenService::Disconnect(const Context& ctx) {
  std::lock_guard refresh_lock(refreshMu_);
  std::vector<std::string> revoke;
  if (!unstored_refresh_.empty()) revoke.push_back(std::exchange(unstored_refresh_, std::string()));
  if (auto stored = store_->Get(ctx, kRefreshKey); stored && !stored->empty()) revoke.push_back(*stored);
  for (const std::string& token : revoke) {
    (void)RevokeAccess(ctx, options_.HTTP, options_.Endpoints, options_.ClientID, token);
  }
  {
    std::lock_guard lock(mu_);
    access_.clear();
    expires_at_ = {};
    reauth_ = false;
  }
  std::vector<Error> errs;
  Context keep = WithoutCancel(ctx);
  for (std::string_view key : {kRefreshKey, kAccountIDKey, kAccountNameKey}) {
    auto st = store_->Delete(keep, key);
    if (!st && !Is(st.error(), platform::ErrCredentialNotFound)) errs.push_back(CredentialStoreError(st.error()));
  }
  if (Error joined = Join(std::move(errs))) return Fail(joined);
  return Ok();
}

std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<platform::CredentialStore> store,
                                              TokenServiceOptions options) {
  auto service = std::make_shared<TokenService>(store, std::move(options));
  for (std::string_view key : {platform::kKeyLegacyAPIToken, platform::kKeyLegacyAccountID}) {
    (void)store->DeleteLegacy(Background(), key);
  }
  return service;
}

std::string_view BuildOAuthHost() { return PLUMTIDE_OAUTH_HOST; }
std::string_view BuildOAuthClientID() { return PLUMTIDE_OAUTH_CLIENT_ID; }

}  // namespace plumtide::auth
