// The service object's chat-entry operations: the WeChat login with its "login-status" events,
// connecting Telegram and choosing the active entry.
#include "app/entries_ops.h"

#include "app/helpers.h"
#include "app/service.h"
#include "base/text.h"
#include "domain/error.h"
#include "telegram/client.h"

namespace plumtide::app {

namespace {

class EntriesAdapter final : public EntriesService {
 public:
  explicit EntriesAdapter(std::shared_ptr<entries::EntryService> service) : service_(std::move(service)) {}
  ResultOrError ConnectTelegram(const Context& ctx, const domain::Target& target, const std::string& token) override {
    entries::PublishOutcome out = service_->ConnectTelegram(ctx, target, token);
    return {std::move(out.Result), std::move(out.Err)};
  }
  void ClearTelegramWebhook(const Context& ctx, const std::string& token) override {
    service_->ClearTelegramWebhook(ctx, token);
  }
  ResultOrError ConnectWeChatWithStatus(const Context& ctx, const domain::Target& target,
                                        StatusCallback status) override {
    auto relay = [&status](const wechat::LoginStatus& s) {
      if (status) status(LoginStatusDTO{.operationId = s.OperationID, .state = s.State, .qrContent = s.QRContent,
                                        .message = s.Message});
    };
    entries::PublishOutcome out = service_->ConnectWeChatWithStatus(ctx, target, relay);
    return {std::move(out.Result), std::move(out.Err)};
  }
  entries::SelectionOutcome SelectEntry(const Context& ctx, const domain::Target& target,
                                        const std::string& channel) override {
    return service_->SelectEntry(ctx, target, channel);
  }

 private:
  std::shared_ptr<entries::EntryService> service_;
};

class EntryPublisherAdapter final : public entries::EntryPublisher {
 public:
  explicit EntryPublisherAdapter(std::shared_ptr<PublishService> publish) : publish_(std::move(publish)) {}
  entries::PublishOutcome Apply(const Context& ctx, const domain::Target& target,
                                const domain::Change& change) override {
    ResultOrError out = publish_->Apply(ctx, target, change);
    return {std::move(out.Res), std::move(out.Err)};
  }

 private:
  std::shared_ptr<PublishService> publish_;
};

class EntrySnapshotsAdapter final : public entries::SnapshotReader {
 public:
  explicit EntrySnapshotsAdapter(std::shared_ptr<app::SnapshotReader> snapshots) : snapshots_(std::move(snapshots)) {}
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) override {
    return snapshots_->ReadSnapshot(ctx, target);
  }

 private:
  std::shared_ptr<app::SnapshotReader> snapshots_;
};

// How long a cancel waits for its login to end.
constexpr auto kLoginEndWait = std::chrono::seconds(30);

bool Cancellation(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

}  // namespace

std::shared_ptr<EntriesService> NewEntriesAdapter(std::shared_ptr<entries::EntryService> service) {
  return std::make_shared<EntriesAdapter>(std::move(service));
}
std::shared_ptr<entries::EntryPublisher> NewEntryPublisher(std::shared_ptr<PublishService> publish) {
  return std::make_shared<EntryPublisherAdapter>(std::move(publish));
}
std::shared_ptr<entries::SnapshotReader> NewEntrySnapshots(std::shared_ptr<SnapshotReader> snapshots) {
  return std::make_shared<EntrySnapshotsAdapter>(std::move(snapshots));
}

// --- the WeChat login ------------------------------------------------------------------------------

Expected<std::string> Service::StartWeChatLogin() {
  if (auto pkg = ReleasePackage(); !pkg) return std::unexpected(pkg.error());
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  if (!deps_.entries) return Unavailable();
  auto id = deps_.newOpID();
  if (!id) return Unavailable();
  // The login's own context: the page call that started it ends at once.
  CancelableContext login = WithCancel(Background());
  {
    std::lock_guard lock(loginMu_);
    if (loginActive_) {
      login.cancel();
      return std::unexpected(Coded("LOGIN_IN_PROGRESS", "已有微信登录正在进行"));
    }
    logins_[*id] = login.cancel;
    loginActive_ = true;
    activeLogin_ = *id;
    std::erase_if(loginRuns_, [](const std::future<void>& run) {
      return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    loginRuns_.push_back(std::async(std::launch::async, [this, op = *id, t = *target, login] {
      runWeChatLogin(op, t, login);
    }));
  }
  return *id;
}

void Service::runWeChatLogin(const std::string& id, const domain::Target& target, const CancelableContext& login) {
  bool cancel_reported = false;
  auto relay = [&](const LoginStatusDTO& s) {
    if (s.state == "confirmed") {
      // From here on the publish runs to its end: the login can no longer be cancelled.
      std::lock_guard lock(loginMu_);
      logins_.erase(id);
    }
    if (s.state == "cancelled") cancel_reported = true;
    deps_.emitLogin(LoginStatusDTO{.operationId = id, .state = s.state, .qrContent = s.qrContent, .message = s.message});
  };
  ResultOrError out = deps_.entries->ConnectWeChatWithStatus(login.ctx, target, relay);
  if (!out.Err) {
    deps_.emitLogin({.operationId = out.Res.OperationID, .state = "published", .message = std::string(kLoginPublished)});
  } else if (!out.Res.OperationID.empty()) {
    const std::string code = domain::CodeOf(out.Err);
    const std::string message = code.empty() ? std::string(kLoginPublishFailed) : code + std::string(kLoginResumeSuffix);
    deps_.emitLogin({.operationId = out.Res.OperationID, .state = "publish_failed", .message = message, .code = code});
  } else if (!Cancellation(out.Err)) {
    deps_.emitLogin({.operationId = id, .state = "error", .message = std::string(kLoginFailed), .code = domain::CodeOf(out.Err)});
  } else if (!cancel_reported) {
    deps_.emitLogin({.operationId = id, .state = "cancelled", .message = std::string(kLoginCancelled)});
  }
  login.cancel();
  std::lock_guard lock(loginMu_);
  logins_.erase(id);
  loginActive_ = false;
  activeLogin_.clear();
  loginEnded_.notify_all();
}

// Answers once the cancelled login has ended, so that a StartWeChatLogin that follows is accepted.
// Ending takes at most the iLink request in flight, which the cancellation cuts short; the wait is
// bounded all the same.
plumtide::Status Service::CancelWeChatLogin(const std::string& operation_id) {
  const std::string id(text::TrimSpace(operation_id));
  CancelFunc cancel;
  {
    std::lock_guard lock(loginMu_);
    if (auto it = logins_.find(id); it != logins_.end()) cancel = it->second;
  }
  if (!cancel) return std::unexpected(Coded("LOGIN_NOT_FOUND", "登录操作不存在或已结束"));
  cancel();
  std::unique_lock lock(loginMu_);
  loginEnded_.wait_for(lock, kLoginEndWait, [&] { return activeLogin_ != id; });
  return Ok();
}

void Service::stopWeChatLogins() {
  std::vector<CancelFunc> cancels;
  std::vector<std::future<void>> runs;
  {
    std::lock_guard lock(loginMu_);
    for (auto& [_, cancel] : logins_) cancels.push_back(cancel);
    runs.swap(loginRuns_);
  }
  for (auto& cancel : cancels) cancel();
  runs.clear();  // each future's destruction waits for its thread
}

// --- Telegram and the active entry ---------------------------------------------------------------

Outcome<ResultDTO> Service::ConnectTelegram(const std::string& bot_token) {
  if (auto pkg = ReleasePackage(); !pkg) return std::unexpected(pkg.error());
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  if (!deps_.entries) return Unavailable();
  const std::string token(text::TrimSpace(bot_token));
  RemoteWork work(this, "发布");
  ResultOrError out = deps_.entries->ConnectTelegram(work.ctx(), *target, token);
  if (out.Err) {
    Error err = RedactError(out.Err, {bot_token, token});
    if (out.Res.OperationID.empty() && out.Res.State.empty()) return std::unexpected(err);
    return Outcome<ResultDTO>::Both(SummaryFromResult(out.Res, target->ScriptName), std::move(err));
  }
  if (out.Res.State == "published") ReportConfigDone();
  return SummaryFromResult(out.Res, target->ScriptName);
}

Outcome<EntryResultDTO> Service::SelectEntry(const std::string& channel) {
  if (auto pkg = ReleasePackage(); !pkg) return std::unexpected(pkg.error());
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  if (!deps_.entries) return Unavailable();
  RemoteWork work(this, "发布");
  entries::SelectionOutcome out = deps_.entries->SelectEntry(work.ctx(), *target, channel);
  const entries::EntrySelection& sel = out.Selection;
  EntryResultDTO answer{.operationId = sel.Result.OperationID,
                        .deploymentId = sel.Result.DeploymentID,
                        .versionId = sel.Result.VersionID,
                        .state = sel.Result.State,
                        .channel = sel.Channel,
                        .configured = sel.Configured,
                        .warning = sel.Warning};
  if (out.Err) {
    // A journalled publish answers with its record, as the other publishing operations do.
    Error err = RedactError(out.Err);
    if (sel.Result.OperationID.empty()) return std::unexpected(std::move(err));
    return Outcome<EntryResultDTO>::Both(std::move(answer), std::move(err));
  }
  if (sel.Result.State == "published") ReportConfigDone();
  return answer;
}

}  // namespace plumtide::app
