// The chat entries: connecting Telegram (a bot token, tested with getMe, published as the secret
// TELEGRAM_BOT_TOKEN), connecting WeChat (the QR-code login, its credentials published as
// WECHAT_CREDENTIALS) and choosing the active entry (the plain variable ACTIVE_CHANNEL), each
// by one publish of the live Worker. Built once at start-up; every operation may run on several
// threads at once (the publish service's per-target lock serialises the publishes).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "domain/records.h"
#include "telegram/client.h"
#include "wechat/login.h"

namespace plumtide::entries {

// A publish's result together with the error that ended it (empty on success). The result's
// operation id is set once the operation was journalled, also when it then failed.
struct PublishOutcome {
  domain::Result Result;
  Error Err;
};

// A publish that made its version live counts as done, even when tidying up after it failed
// (deleting the kept secret values, the journal's last write): the error is dropped then.
PublishOutcome Settled(PublishOutcome out);

// The publish service's Apply.
class EntryPublisher {
 public:
  virtual ~EntryPublisher() = default;
  virtual PublishOutcome Apply(const Context& ctx, const domain::Target& target, const domain::Change& change) = 0;
};

// The Cloudflare client's live snapshot.
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) = 0;
};

class ChannelSelector {
 public:
  virtual ~ChannelSelector() = default;
  virtual PublishOutcome SetActiveChannel(const Context& ctx, const domain::Target& target,
                                          const std::string& channel) = 0;
};

// The Telegram client as the entries use it.
class TelegramAPI {
 public:
  virtual ~TelegramAPI() = default;
  virtual Status DeleteWebhook(const Context& ctx) = 0;
  virtual Expected<telegram::User> GetMe(const Context& ctx) = 0;
};
using TelegramFactory = std::function<std::shared_ptr<TelegramAPI>(const std::string& token)>;

// A TelegramAPI over a new Telegram client per token, with these options.
TelegramFactory TelegramClients(telegram::Options options = {});

// The answer of SelectEntry: the publish's result, the normalised channel, whether its secret is
// live, and the warning for an entry that is not. With an error, the result is the publish's own
// (its operation id set once the publish was journalled).
struct EntrySelection {
  domain::Result Result;
  std::string Channel;
  bool Configured = false;
  std::string Warning;
};
struct SelectionOutcome {
  EntrySelection Selection;
  Error Err;
};

inline const Error kErrInvalidChannel = NewError("app: entry must be telegram or wechat");
inline const Error kErrNoPublisher = NewError("app: publication service is not wired");
inline const Error kErrNoSnapshots = NewError("app: snapshot reader is not wired for Telegram");
inline const Error kErrNoSelector = NewError("app: ACTIVE_CHANNEL is not wired yet");
inline const Error kErrEncodeCredentials = NewError("app: encode WeChat credentials");

inline constexpr std::string_view kNotConfiguredWarning =
    "所选入口尚未配置；选择已保存，但不会自动改用另一个入口。";

// Publishes ACTIVE_CHANNEL unless the live Worker already has that value.
class ActiveChannelSelector final : public ChannelSelector {
 public:
  ActiveChannelSelector(std::shared_ptr<EntryPublisher> publisher, std::shared_ptr<SnapshotReader> snapshots)
      : Publisher(std::move(publisher)), Snapshots(std::move(snapshots)) {}
  PublishOutcome SetActiveChannel(const Context& ctx, const domain::Target& target,
                                  const std::string& channel) override;

  const std::shared_ptr<EntryPublisher> Publisher;
  const std::shared_ptr<SnapshotReader> Snapshots;
};

// Refuses every choice: "app: ACTIVE_CHANNEL is not wired yet".
class NotWiredSelector final : public ChannelSelector {
 public:
  PublishOutcome SetActiveChannel(const Context&, const domain::Target&, const std::string&) override {
    return {{}, kErrNoSelector};
  }
};

struct EntryServiceDeps {
  std::shared_ptr<EntryPublisher> publisher;
  std::shared_ptr<SnapshotReader> snapshots;
  std::shared_ptr<ChannelSelector> selector;  // default: NotWiredSelector
  wechat::LoginFunc login;                    // default: wechat::Login
  TelegramFactory telegram;                   // default: TelegramClients()
  // The registered domain that the base URL of WeChat credentials must be under; empty: the
  // build's domain.
  std::string wechatDomain;
  std::shared_ptr<const log::Logger> logger;  // default: stderr
};

class EntryService {
 public:
  explicit EntryService(EntryServiceDeps deps);

  // getMe with the token, then the token published; a published change clears the webhook.
  PublishOutcome ConnectTelegram(const Context& ctx, const domain::Target& target, const std::string& token);
  // What a published connect does last, for a connect finished by resuming its publish: the
  // bot's webhook cleared with `token`; a failed removal is only logged.
  void ClearTelegramWebhook(const Context& ctx, const std::string& token);
  // The QR-code login, then its credentials published. Once the phone confirmed, cancelling
  // `ctx` no longer interrupts the publish.
  PublishOutcome ConnectWeChatWithStatus(const Context& ctx, const domain::Target& target,
                                         const wechat::StatusCallback& status);
  PublishOutcome ConnectWeChat(const Context& ctx, const domain::Target& target) {
    return ConnectWeChatWithStatus(ctx, target, nullptr);
  }
  // Publishes the choice whether or not the entry is configured.
  SelectionOutcome SelectEntry(const Context& ctx, const domain::Target& target, const std::string& channel);
  PublishOutcome SetActiveChannel(const Context& ctx, const domain::Target& target, const std::string& channel);

 private:
  void clearWebhook(const Context& ctx, TelegramAPI& api, const std::string& token);

  EntryServiceDeps deps_;
};

std::shared_ptr<EntryService> NewEntryService(EntryServiceDeps deps);

}  // namespace plumtide::entries
