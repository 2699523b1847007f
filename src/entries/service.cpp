#include <algorithm>
#include <atomic>

#include "base/text.h"
#include "entries/channel.h"
#include "entries/entries.h"
#include "base/redact.h"

namespace plumtide::entries {

namespace {

class TelegramClientAPI final : public TelegramAPI {
 public:
  TelegramClientAPI(std::string token, telegram::Options options) : client_(std::move(token), std::move(options)) {}
  Status DeleteWebhook(const Context& ctx) override { return client_.DeleteWebhook(ctx); }
  Expected<telegram::User> GetMe(const Context& ctx) override { return client_.GetMe(ctx); }

 private:
  telegram::Client client_;
};

domain::Change SecretChange(std::string_view name, std::string value) {
  domain::Change change;
  change.Secrets.push_back(domain::NewSecretEdit(std::string(name), "replace", std::move(value)));
  return change;
}

}  // namespace

PublishOutcome Settled(PublishOutcome out) {
  if (out.Result.State == "published") out.Err = Error();
  return out;
}

TelegramFactory TelegramClients(telegram::Options options) {
  return [options](const std::string& token) -> std::shared_ptr<TelegramAPI> {
    return std::make_shared<TelegramClientAPI>(token, options);
  };
}

EntryService::EntryService(EntryServiceDeps deps) : deps_(std::move(deps)) {
  if (!deps_.selector) deps_.selector = std::make_shared<NotWiredSelector>();
  if (!deps_.login) deps_.login = [](const Context& ctx, wechat::StatusCallback status) {
    return wechat::Login(ctx, status);
  };
  if (!deps_.telegram) deps_.telegram = TelegramClients();
  if (!deps_.logger) deps_.logger = std::make_shared<log::Logger>();
}

std::shared_ptr<EntryService> NewEntryService(EntryServiceDeps deps) {
  return std::make_shared<EntryService>(std::move(deps));
}

PublishOutcome EntryService::ConnectTelegram(const Context& ctx, const domain::Target& target,
                                             const std::string& token) {
  if (!deps_.publisher) return {{}, kErrNoPublisher};
  if (!deps_.snapshots) return {{}, kErrNoSnapshots};
  if (token.empty()) return {{}, telegram::kErrEmptyToken};
  std::shared_ptr<TelegramAPI> api = deps_.telegram(token);
  if (auto me = api->GetMe(ctx); !me) return {{}, text::Redacted(me.error(), {token})};
  if (Error e = ctx.Err()) return {{}, e};
  auto snapshot = deps_.snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return {{}, text::Redacted(snapshot.error(), {token})};
  domain::Change change = SecretChange(kTelegramSecret, token);
  change.Label = "连接 Telegram";
  change.BaseFingerprint = snapshot->Fingerprint;
  PublishOutcome out = Settled(deps_.publisher->Apply(ctx, target, change));
  if (out.Err) return {out.Result, text::Redacted(out.Err, {token})};
  if (out.Result.State == "published") clearWebhook(ctx, *api, token);
  return out;
}

void EntryService::ClearTelegramWebhook(const Context& ctx, const std::string& token) {
  if (token.empty()) return;
  clearWebhook(ctx, *deps_.telegram(token), token);
}

void EntryService::clearWebhook(const Context& ctx, TelegramAPI& api, const std::string& token) {
  if (auto st = api.DeleteWebhook(ctx); !st) {
    deps_.logger->Warn("app: delete Telegram webhook",
                       {log::Attr::Str("error", text::Redacted(st.error(), {token}).Text())});
  }
}

PublishOutcome EntryService::ConnectWeChatWithStatus(const Context& ctx, const domain::Target& target,
                                                     const wechat::StatusCallback& status) {
  if (!deps_.publisher) return {{}, kErrNoPublisher};
  // Checked before the login: without the live fingerprint the publish after a confirmed scan
  // could only conflict.
  if (!deps_.snapshots) return {{}, kErrNoSnapshots};
  std::atomic<bool> confirmed = false;
  auto relay = [&](const wechat::LoginStatus& s) {
    if (s.State == "confirmed") confirmed = true;
    if (status) status(s);
  };
  auto creds = deps_.login(ctx, relay);
  if (!creds) return {{}, creds.error()};
  // After the phone confirmed, nothing the caller cancels interrupts the publish.
  const Context run = confirmed ? WithoutCancel(ctx) : ctx;
  if (!confirmed) {
    if (Error e = ctx.Err()) return {{}, e};
  }
  const std::string& token = creds->Token;
  if (token.empty() || creds->BaseURL.empty() || creds->AccountID.empty() || creds->UserID.empty()) {
    return {{}, wechat::kErrMissingCredentials};
  }
  const std::string domain = deps_.wechatDomain.empty() ? std::string(wechat::BuildDomain()) : deps_.wechatDomain;
  if (!wechat::IsTrustedBaseURLFor(creds->BaseURL, domain)) return {{}, wechat::kErrUntrustedOrigin};
  auto secret = creds->SecretJSON();
  if (!secret) return {{}, kErrEncodeCredentials};
  const std::vector<std::string> hidden{token, *secret};
  domain::Change change = SecretChange(kWeChatSecret, *secret);
  change.Label = "连接微信";
  auto snapshot = deps_.snapshots->ReadSnapshot(run, target);
  if (!snapshot) return {{}, text::Redacted(Wrap("app: read live snapshot", snapshot.error()), hidden)};
  change.BaseFingerprint = snapshot->Fingerprint;
  PublishOutcome out = Settled(deps_.publisher->Apply(run, target, change));
  if (out.Err) out.Err = text::Redacted(out.Err, hidden);
  return out;
}

SelectionOutcome EntryService::SelectEntry(const Context& ctx, const domain::Target& target,
                                           const std::string& channel) {
  EntrySelection sel;
  sel.Channel = NormalizeChannel(channel);
  if (sel.Channel.empty()) return {{}, kErrInvalidChannel};
  if (deps_.snapshots) {
    auto snapshot = deps_.snapshots->ReadSnapshot(ctx, target);
    if (!snapshot) return {{}, snapshot.error()};
    const std::string_view secret = sel.Channel == "wechat" ? kWeChatSecret : kTelegramSecret;
    const auto& names = snapshot->SecretNames;
    sel.Configured = std::find(names.begin(), names.end(), secret) != names.end();
  }
  if (!sel.Configured) sel.Warning = std::string(kNotConfiguredWarning);
  // A failed publish keeps its result: once journalled, its operation id is how the page continues it.
  PublishOutcome out = deps_.selector->SetActiveChannel(ctx, target, sel.Channel);
  sel.Result = std::move(out.Result);
  return {std::move(sel), out.Err};
}

PublishOutcome EntryService::SetActiveChannel(const Context& ctx, const domain::Target& target,
                                              const std::string& channel) {
  const std::string normalized = NormalizeChannel(channel);
  if (normalized.empty()) return {{}, kErrInvalidChannel};
  return deps_.selector->SetActiveChannel(ctx, target, normalized);
}

}  // namespace plumtide::entries
