#include "deployment/publish.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "config/checks.h"
#include "config/merge.h"
#include "deployment/operation.h"
#include "release/version.h"

namespace plumtide::deployment {
namespace {

constexpr size_t kStage = 0;
constexpr size_t kActivate = 1;
constexpr size_t kVerify = 2;

const Error kErrNoVersionID = NewError("deployment: version upload returned no version id");
const Error kErrNotStagedVersion = NewError("deployment: active version is not the staged version");
const Error kErrNoConfig = NewError("deployment: operation has no merged configuration to retry");
const Error kErrCannotAbandonPublished =
    NewError("deployment: cannot abandon a published operation");
const Error kErrCannotAbandonStaged =
    NewError("deployment: cannot abandon while a staged version is active or pending");
const Error kErrPendingMissing =
    NewError("deployment: a pending secret is no longer in the credential store");
const Error kErrPendingWrite =
    NewError("deployment: could not write a pending secret to the credential store");
const Error kErrPendingDelete = NewError("deployment: could not delete a pending secret");

constexpr std::string_view kConflictActive =
    "the active version changed after this operation started; refresh before publishing";
constexpr std::string_view kConflictNewerUpload =
    "another version was uploaded after this operation's version; refresh before publishing";
constexpr std::string_view kConflictNotOwned =
    "the latest uploaded version is not owned by this operation; refresh before publishing";
constexpr std::string_view kConflictOtherActor =
    "the latest uploaded version changed by another actor; refresh before publishing";
constexpr std::string_view kConflictFingerprint =
    "the configuration changed after this operation started; refresh before publishing";

Error Conflict(std::string_view message) {
  return codedError("CONFIG_CONFLICT", std::string(message));
}

void SetStep(OperationRecord& r, size_t index, std::string_view state, std::string_view message,
             std::string evidence = "") {
  if (index >= r.Steps.size()) return;
  auto& step = r.Steps[index];
  step.State = std::string(state);
  step.Message = std::string(message);
  step.Evidence = std::move(evidence);
}

bool IsReplace(const domain::SecretEdit& edit) { return edit.Operation == "replace"; }

// The non-empty values of the edits, in order: what errors of this operation must hide.
std::vector<std::string> ValuesOf(const std::vector<domain::SecretEdit>& edits) {
  std::vector<std::string> values;
  for (const auto& e : edits) {
    if (!e.Value().empty()) values.push_back(e.Value());
  }
  return values;
}

bool Unavailable(const Error& err) { return Is(err, platform::ErrCredentialStoreUnavailable); }

Error TooLarge(const domain::SecretEdit& e) {
  return codedError("SECRET_TOO_LARGE",
                    fmt::format("secret {} 的值为 {} 字节，超过系统钥匙串单项 {} 字节的上限；"
                                "请缩短后重试",
                                text::Quote(e.Name), e.Value().size(), kMaxPendingSecretBytes));
}

// Refuses a value that the keychain could not keep, before anything is kept.
Error CheckPendingSizes(const std::vector<domain::SecretEdit>& edits) {
  for (const auto& e : edits) {
    if (IsReplace(e) && e.Value().size() > kMaxPendingSecretBytes) return TooLarge(e);
  }
  return Error();
}

std::vector<std::string> IntendedKeys(const std::string& operation_id,
                                      const std::vector<domain::SecretEdit>& edits) {
  std::vector<std::string> keys;
  for (const auto& e : edits) {
    if (IsReplace(e)) keys.push_back(pendingSecretKey(operation_id, e.Name));
  }
  return keys;
}

Error FailureError(const OperationRecord& r) {
  if (r.FailureCode.empty()) {
    return NewError(
        "deployment: this operation already failed; start a new publish after refreshing");
  }
  return codedError(r.FailureCode,
                    "this operation already failed; start a new publish after refreshing");
}

Error ErrOf(const Status& st) { return st ? Error() : st.error(); }

}  // namespace

namespace {

class ClientPublishAPI final : public PublishAPI {
 public:
  explicit ClientPublishAPI(std::shared_ptr<const cloudflare::Client> client)
      : client_(std::move(client)) {}
  Expected<domain::Result> ActivateVersion(const Context& ctx, const domain::Target& target,
                                           const std::string& version_id) override {
    return client_->ActivateVersion(ctx, target, version_id);
  }
  Expected<std::string> CreateVersion(const Context& ctx, const domain::Snapshot& snapshot,
                                      const std::string& manifest_json,
                                      const release::ModuleMap& modules,
                                      const domain::PublishPlan& plan,
                                      const PreservePolicy& policy) override {
    return client_->CreateVersion(ctx, snapshot, manifest_json, modules, plan, policy);
  }
  Expected<VersionMatch> FindVersionByOperation(const Context& ctx, const domain::Target& target,
                                                const std::string& operation_id) override {
    return client_->FindVersionByOperation(ctx, target, operation_id);
  }
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx,
                                          const domain::Target& target) override {
    return client_->ReadSnapshot(ctx, target);
  }

 private:
  std::shared_ptr<const cloudflare::Client> client_;
};

}  // namespace

std::shared_ptr<PublishAPI> NewClientPublishAPI(std::shared_ptr<const cloudflare::Client> client) {
  return std::make_shared<ClientPublishAPI>(std::move(client));
}

ReleaseBundle BundleOf(const release::Package& pkg) {
  return ReleaseBundle{pkg.Version(), pkg.ManifestJSON(), pkg.Modules()};
}

std::unique_ptr<Service> NewServiceWithLocker(std::shared_ptr<PublishAPI> api,
                                              std::shared_ptr<OperationStore> journal,
                                              std::shared_ptr<platform::CredentialStore> creds,
                                              ReleaseBundle pkg, Clock clock,
                                              std::shared_ptr<TargetLocker> locker) {
  std::unique_ptr<Service> s(new Service());
  s->api_ = std::move(api);
  s->journal_ = std::move(journal);
  s->creds_ = std::move(creds);
  s->pkg_ = std::move(pkg);
  s->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  s->locker_ = locker ? std::move(locker) : NewTargetLocker();
  return s;
}

domain::Result operationResult(const OperationRecord& r) {
  domain::Result result;
  result.OperationID = r.OperationID;
  result.DeploymentID = r.DeploymentID;
  result.VersionID = r.StagedVersionID;
  result.State = r.State;
  return result;
}

std::vector<domain::Step> applySteps() {
  return {
      domain::Step{"stage", std::string(kStatePlanned), "等待上传新版本", ""},
      domain::Step{"activate", std::string(kStatePlanned), "等待创建 100% 部署", ""},
      domain::Step{"verify", std::string(kStatePlanned), "等待读取部署确认活动版本", ""},
  };
}

std::vector<domain::Step> previewStepsFor(const std::string& app_version,
                                          const domain::Snapshot& snapshot) {
  auto or_unknown = [](const std::string& v) { return v.empty() ? std::string("未知") : v; };
  return {
      domain::Step{"release", std::string(kStateInfo),
                   fmt::format("云端版本 {}；客户端版本 {}", or_unknown(snapshot.ReleaseVersion),
                               or_unknown(app_version)),
                   snapshot.VersionID},
      domain::Step{"stage", std::string(kStatePlanned), "上传新版本（配置与 secrets）", ""},
      domain::Step{"activate", std::string(kStatePlanned), "将新版本部署到 100% 流量", ""},
      domain::Step{"verify", std::string(kStatePlanned), "读取部署并确认活动版本", ""},
      domain::Step{"conflict-note", std::string(kStateInfo),
                   "注意：Cloudflare 没有条件写入；其他客户端仅替换 secret 值（名称不变）时本客户端"
                   "无法检测。读取与上传之间仍存在竞争窗口。",
                   ""},
  };
}

Status Service::save(OperationRecord& record) {
  record.UpdatedAt = clock_();
  return journal_->Save(record);
}

Expected<TargetLock> Service::LockTarget(const Context& ctx, const domain::Target& target) {
  return deployment::LockTarget(locker_.get(), ctx, target);
}

Error Service::checkReleaseVersion(bool allow_release_change,
                                   const domain::Snapshot& snapshot) const {
  if (allow_release_change) return Error();
  static constexpr std::string_view kUpgrade = "请先在“更新”页升级云端服务";
  if (snapshot.ReleaseVersion.empty()) {
    return codedError("VERSION_UNKNOWN_REIMPORT",
                      "云端版本未知（可能用命令行部署过）；请在“连接已有服务”中重新导入");
  }
  if (pkg_.Version.empty()) return codedError("UPGRADE_REQUIRED", std::string(kUpgrade));
  auto order = release::CompareVersions(snapshot.ReleaseVersion, pkg_.Version);
  if (!order.comparable) return codedError("UPGRADE_REQUIRED", std::string(kUpgrade));
  if (order.order > 0) return codedError("DOWNGRADE_REJECTED", "云端版本较新，请先升级客户端");
  if (order.order < 0) return codedError("UPGRADE_REQUIRED", std::string(kUpgrade));
  return Error();
}

// The checks of a preview and an apply: release version, merge, model keys and the size of the
// values to keep. Fills *plan with the merged plan when the merge succeeds.
Error Service::checks(const domain::Change& change, const domain::Snapshot& snapshot,
                      domain::PublishPlan* plan) const {
  if (Error err = checkReleaseVersion(change.AllowReleaseChange, snapshot)) return err;
  modelcatalog::ModelsDoc models;
  auto merged = config::Merge(change, snapshot, &models);
  if (!merged) return merged.error();
  if (!change.AllowReleaseChange) {
    auto st = config::CheckModelKeys(models, snapshot.SecretNames, merged->Secrets);
    if (!st) return st.error();
  }
  if (Error err = CheckPendingSizes(merged->Secrets)) return err;
  *plan = std::move(*merged);
  return Error();
}

PreviewOutcome Service::Preview(const Context& ctx, const domain::Target& target,
                                const domain::Change& change) {
  auto snapshot = api_->ReadSnapshot(ctx, target);
  if (!snapshot) return {{}, sanitizeError(snapshot.error(), {})};
  PreviewOutcome out{previewStepsFor(pkg_.Version, *snapshot), Error()};
  domain::PublishPlan plan;
  if (Error err = checks(change, *snapshot, &plan)) {
    out.Err = sanitizeError(err, ValuesOf(change.Secrets));
  }
  return out;
}

PublishOutcome Service::Apply(const Context& ctx, const domain::Target& target,
                              const domain::Change& change) {
  auto id = newOperationID();
  if (!id) return {{}, sanitizeError(id.error(), {})};
  domain::Result only_id;
  only_id.OperationID = *id;

  auto lock = LockTarget(ctx, target);
  if (!lock) return {only_id, sanitizeError(lock.error(), {})};

  const std::vector<std::string> change_values = ValuesOf(change.Secrets);
  OperationRecord rec;
  rec.OperationID = *id;
  rec.Target = target;
  rec.State = std::string(kStatePlanned);
  rec.Steps = applySteps();
  rec.AllowReleaseChange = change.AllowReleaseChange;
  rec.CreatedAt = rec.UpdatedAt = clock_();
  if (auto st = journal_->Save(rec); !st) {
    return {operationResult(rec), sanitizeError(st.error(), change_values)};
  }

  auto snapshot = api_->ReadSnapshot(ctx, target);
  if (!snapshot) return fail(rec, kStage, snapshot.error(), change_values);
  domain::PublishPlan plan;
  if (Error err = checks(change, *snapshot, &plan)) return fail(rec, kStage, err, change_values);

  rec.BaseFingerprint = snapshot->Fingerprint;
  rec.BaseVersionID = snapshot->VersionID;
  rec.ConfigJSON = plan.ConfigJSON;
  rec.Vars = plan.Vars;
  rec.SecretEdits.clear();
  for (const auto& e : plan.Secrets) {
    rec.SecretEdits.push_back(domain::NewSecretEdit(e.Name, e.Operation, ""));
  }
  const std::vector<std::string> values = ValuesOf(plan.Secrets);

  if (Error err = ctx.Err()) {
    rec.State = std::string(kStateCancelled);
    SetStep(rec, kStage, kStateCancelled, "发布已取消，尚未修改任何远端状态");
    (void)save(rec);
    return {operationResult(rec), sanitizeError(err, values)};
  }

  // The record names the keys before they are written, so that a crash between the keychain
  // writes and the next save leaves no kept value that no record lists.
  const std::vector<std::string> intended = IntendedKeys(rec.OperationID, plan.Secrets);
  rec.SecretRefs = intended;
  if (auto st = save(rec); !st) {
    return {operationResult(rec), sanitizeError(st.error(), values)};
  }

  auto [keys, store_err] = storePendingSecrets(ctx, rec.OperationID, plan.Secrets);
  rec.SecretRefs = keys;
  if (store_err) {
    rec.State = std::string(kStateNeedsInput);
    SetStep(rec, kStage, kStateNeedsInput, "需要重新输入 secrets：系统凭据库不可用");
    (void)save(rec);
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), Join({sanitizeError(store_err, values), cleanup})};
  }
  if (keys != intended) {
    if (auto st = save(rec); !st) {
      Error cleanup = cleanupPending(Background(), rec);
      return {operationResult(rec), Join({sanitizeError(st.error(), values), cleanup})};
    }
  }

  auto version = stage(ctx, rec, plan, *snapshot);
  if (!version) return {operationResult(rec), version.error()};
  return activateAndVerify(ctx, rec, *version);
}

Expected<std::string> Service::stage(const Context& ctx, OperationRecord& rec,
                                     const domain::PublishPlan& plan,
                                     const domain::Snapshot& snapshot) {
  const std::vector<std::string> values = ValuesOf(plan.Secrets);
  if (Error err = ctx.Err()) {
    rec.State = std::string(kStateCancelled);
    SetStep(rec, kStage, kStateCancelled, "发布已取消，尚未上传版本");
    (void)save(rec);
    Error cleanup = cleanupPending(Background(), rec);
    return Fail(Join({sanitizeError(err, values), cleanup}));
  }
  rec.State = std::string(kStateApplying);
  rec.StageAttempted = true;
  SetStep(rec, kStage, kStateApplying, "正在上传新版本（配置与 secrets）");
  if (auto st = save(rec); !st) return Fail(sanitizeError(st.error(), values));

  PreservePolicy policy;
  policy.SecretNames = snapshot.SecretNames;
  policy.OperationID = rec.OperationID;
  const std::string manifest = pkg_.ManifestJSON;
  const release::ModuleMap modules = pkg_.Modules;

  auto version = api_->CreateVersion(ctx, snapshot, manifest, modules, plan, policy);
  if (!version) {
    const Error& err = version.error();
    if (isLatestNotBase(err) || isCode(err, "UNSUPPORTED_BINDING")) {
      // Refused before anything was sent.
      rec.StageAttempted = false;
      return Fail(fail(rec, kStage, err, values).Err);
    }
    if (isNotSent(err)) {
      rec.StageAttempted = false;
      rec.State = std::string(kStateFailed);
      rec.FailureCode = "NOT_SENT";
      SetStep(rec, kStage, kStateFailed, "上传未发出，可稍后重试", errorEvidence(err));
      (void)save(rec);
      return Fail(sanitizeError(err, values));
    }
    rec.State = std::string(kStateUnknown);
    SetStep(rec, kStage, kStateUnknown, "上传结果未知；不会自动重试，请恢复并核对远端版本",
            errorEvidence(err));
    (void)save(rec);
    return Fail(sanitizeError(err, values));
  }
  if (version->empty()) {
    rec.State = std::string(kStateUnknown);
    SetStep(rec, kStage, kStateUnknown, "上传结果未知；不会自动重试，请恢复并核对远端版本");
    (void)save(rec);
    return Fail(kErrNoVersionID);
  }
  rec.StagedVersionID = *version;
  SetStep(rec, kStage, kStatePublished, "新版本已上传", *version);
  if (auto st = save(rec); !st) return Fail(sanitizeError(st.error(), values));
  return *version;
}

PublishOutcome Service::activateAndVerify(const Context& ctx, OperationRecord& rec,
                                          const std::string& version_id) {
  const std::vector<std::string> values = pendingValues(Background(), rec);
  if (Error err = ctx.Err()) {
    rec.State = std::string(kStateCancelled);
    SetStep(rec, kActivate, kStateCancelled, "发布已取消，未创建新部署");
    (void)save(rec);
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), Join({sanitizeError(err, values), cleanup})};
  }
  SetStep(rec, kActivate, kStateApplying, "正在将新版本部署到 100% 流量");
  if (auto st = save(rec); !st) return {operationResult(rec), sanitizeError(st.error(), values)};

  auto activated = api_->ActivateVersion(ctx, rec.Target, version_id);
  if (!activated) {
    rec.State = std::string(kStateUnknown);
    SetStep(rec, kActivate, kStateUnknown, "部署结果未知；不会自动重试，请恢复并核对当前部署",
            errorEvidence(activated.error()));
    (void)save(rec);
    return {operationResult(rec), sanitizeError(activated.error(), values)};
  }
  rec.State = std::string(kStateVerifying);
  rec.DeploymentID = activated->DeploymentID;
  SetStep(rec, kActivate, kStatePublished, "已创建 100% 部署", activated->DeploymentID);
  SetStep(rec, kVerify, kStateApplying, "正在读取部署确认活动版本");
  if (auto st = save(rec); !st) return {operationResult(rec), sanitizeError(st.error(), values)};

  auto snapshot = api_->ReadSnapshot(ctx, rec.Target);
  if (!snapshot) {
    rec.State = std::string(kStateUnknown);
    SetStep(rec, kVerify, kStateUnknown, "无法确认活动版本；不会自动重试",
            errorEvidence(snapshot.error()));
    (void)save(rec);
    return {operationResult(rec), sanitizeError(snapshot.error(), values)};
  }
  if (snapshot->VersionID == version_id) return markPublished(rec, *snapshot);
  rec.State = std::string(kStateUnknown);
  SetStep(rec, kVerify, kStateUnknown, "活动版本与已上传版本不一致；需要恢复确认",
          snapshot->VersionID);
  (void)save(rec);
  return {operationResult(rec), sanitizeError(kErrNotStagedVersion, values)};
}

PublishOutcome Service::markPublished(OperationRecord& rec, const domain::Snapshot& snapshot) {
  rec.State = std::string(kStatePublished);
  rec.StagedVersionID = snapshot.VersionID;
  if (!snapshot.DeploymentID.empty()) rec.DeploymentID = snapshot.DeploymentID;
  SetStep(rec, kActivate, kStatePublished, "100% 流量已指向新版本", rec.DeploymentID);
  SetStep(rec, kVerify, kStatePublished, "已读取部署确认活动版本", snapshot.VersionID);
  if (auto st = save(rec); !st) {
    return {operationResult(rec), sanitizeError(st.error(), pendingValues(Background(), rec))};
  }
  Error cleanup = cleanupPending(Background(), rec);
  return {operationResult(rec), cleanup};
}

PublishOutcome Service::fail(OperationRecord& rec, size_t step, const Error& err,
                             const std::vector<std::string>& values) {
  rec.State = std::string(kStateFailed);
  rec.FailureCode = errCode(err);
  SetStep(rec, step, kStateFailed, "发布失败", errorEvidence(err));
  (void)save(rec);
  Error cleanup = cleanupPending(Background(), rec);
  return {operationResult(rec), Join({sanitizeError(err, values), cleanup})};
}

Expected<domain::PublishPlan> Service::planFromJournal(const Context& ctx,
                                                        const OperationRecord& rec) {
  if (rec.ConfigJSON.empty()) return Fail(kErrNoConfig);
  auto edits = editsWithPendingValues(ctx, rec);
  if (!edits) return Fail(edits.error());
  domain::PublishPlan plan;
  plan.BaseVersionID = rec.BaseVersionID;
  plan.ConfigJSON = rec.ConfigJSON;
  plan.Secrets = std::move(*edits);
  plan.Vars = rec.Vars;
  return plan;
}

std::expected<Recovery, PublishOutcome> beginRecovery(OperationStore& journal,
                                                      TargetLocker& locker, const Context& ctx,
                                                      const std::string& operation_id) {
  domain::Result only_id;
  only_id.OperationID = operation_id;
  auto loaded = journal.Load(operation_id);
  if (!loaded) return std::unexpected(PublishOutcome{only_id, sanitizeError(loaded.error(), {})});
  Recovery r;
  auto claim = locker.ClaimOperation(operation_id);
  if (!claim) return std::unexpected(PublishOutcome{operationResult(*loaded), claim.error()});
  r.Claim = std::move(*claim);
  auto lock = locker.Lock(ctx, loaded->Target);
  if (!lock) {
    return std::unexpected(
        PublishOutcome{operationResult(*loaded), sanitizeError(lock.error(), {})});
  }
  r.Lock = std::move(*lock);
  // Read again under the lock: a recovery that waited sees what the one before it did.
  auto again = journal.Load(operation_id);
  if (!again) return std::unexpected(PublishOutcome{only_id, sanitizeError(again.error(), {})});
  r.Record = std::move(*again);
  return r;
}

PublishOutcome Service::Resume(const Context& ctx, const std::string& operation_id) {
  auto recovery = beginRecovery(*journal_, *locker_, ctx, operation_id);
  if (!recovery) return recovery.error();
  OperationRecord& rec = recovery->Record;

  if (rec.State == kStateFailed && rec.StagedVersionID.empty() && rec.FailureCode != "NOT_SENT") {
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), Join({FailureError(rec), cleanup})};
  }
  if (rec.State == kStateCancelled || rec.State == kStatePublished) {
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), cleanup};
  }
  if (rec.CleanupPending) {
    if (Error err = cleanupPending(Background(), rec)) return {operationResult(rec), err};
  }
  auto snapshot = api_->ReadSnapshot(ctx, rec.Target);
  if (!snapshot) {
    return {operationResult(rec), sanitizeError(snapshot.error(), pendingValues(Background(), rec))};
  }
  if (!rec.StagedVersionID.empty() && rec.StagedVersionID == snapshot->VersionID) {
    return markPublished(rec, *snapshot);
  }
  if (Error err = checkReleaseVersion(rec.AllowReleaseChange, *snapshot)) {
    return fail(rec, kStage, err, pendingValues(Background(), rec));
  }
  if (rec.BaseVersionID.empty() || rec.BaseVersionID != snapshot->VersionID) {
    return fail(rec, kStage, Conflict(kConflictActive), {});
  }
  if (rec.StageAttempted) {
    auto match = api_->FindVersionByOperation(ctx, rec.Target, rec.OperationID);
    if (!match) {
      return {operationResult(rec), sanitizeError(match.error(), pendingValues(Background(), rec))};
    }
    if (match->Found && match->Newest) {
      rec.StagedVersionID = match->VersionID;
      SetStep(rec, kStage, kStateApplying, "已确认本操作上传的版本，继续部署", match->VersionID);
      if (auto st = save(rec); !st) {
        return {operationResult(rec), sanitizeError(st.error(), pendingValues(Background(), rec))};
      }
      return activateAndVerify(ctx, rec, match->VersionID);
    }
    if (match->Found) return fail(rec, kStage, Conflict(kConflictNewerUpload), {});
    if (snapshot->LatestVersionID != rec.BaseVersionID) {
      return fail(rec, kStage, Conflict(kConflictNotOwned), {});
    }
  } else if (snapshot->LatestVersionID != rec.BaseVersionID) {
    return fail(rec, kStage, Conflict(kConflictOtherActor), {});
  }
  if (snapshot->Fingerprint != rec.BaseFingerprint) {
    return fail(rec, kStage, Conflict(kConflictFingerprint), {});
  }
  auto plan = planFromJournal(ctx, rec);
  if (!plan) {
    rec.State = std::string(kStateNeedsInput);
    SetStep(rec, kStage, kStateNeedsInput, "需要重新输入 secrets：待发布的值已不在系统凭据库中");
    (void)save(rec);
    std::vector<std::string> values = pendingValues(Background(), rec);
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), Join({sanitizeError(plan.error(), values), cleanup})};
  }
  auto version = stage(ctx, rec, *plan, *snapshot);
  if (!version) return {operationResult(rec), version.error()};
  return activateAndVerify(ctx, rec, *version);
}

PublishOutcome Service::Abandon(const Context& ctx, const std::string& operation_id) {
  auto recovery = beginRecovery(*journal_, *locker_, ctx, operation_id);
  if (!recovery) return recovery.error();
  OperationRecord& rec = recovery->Record;

  if (rec.State == kStateCancelled) {
    Error cleanup = cleanupPending(Background(), rec);
    return {operationResult(rec), cleanup};
  }
  if (rec.State == kStatePublished) return {operationResult(rec), kErrCannotAbandonPublished};
  auto snapshot = api_->ReadSnapshot(ctx, rec.Target);
  if (!snapshot) {
    return {operationResult(rec), sanitizeError(snapshot.error(), pendingValues(Background(), rec))};
  }
  // A staged version can still go live (and so blocks the abandon) when it is active, or when
  // it is the newest upload while the version it was based on is still the active one.
  const bool base_active = !rec.BaseVersionID.empty() && rec.BaseVersionID == snapshot->VersionID;
  auto pending = [&](const std::string& version) {
    return !version.empty() &&
           (version == snapshot->VersionID || (version == snapshot->LatestVersionID && base_active));
  };
  if (pending(rec.StagedVersionID)) return {operationResult(rec), kErrCannotAbandonStaged};
  if (rec.StageAttempted) {
    auto match = api_->FindVersionByOperation(ctx, rec.Target, rec.OperationID);
    if (!match) {
      return {operationResult(rec), sanitizeError(match.error(), pendingValues(Background(), rec))};
    }
    if (match->Found && (match->VersionID == snapshot->VersionID || (match->Newest && base_active))) {
      return {operationResult(rec), kErrCannotAbandonStaged};
    }
  }
  rec.State = std::string(kStateCancelled);
  SetStep(rec, kStage, kStateCancelled, "操作已取消");
  if (auto st = save(rec); !st) {
    return {operationResult(rec), sanitizeError(st.error(), pendingValues(Background(), rec))};
  }
  Error cleanup = cleanupPending(Background(), rec);
  return {operationResult(rec), cleanup};
}

Error Service::CleanupFinished(const Context& ctx) {
  (void)ctx;
  auto records = journal_->List();
  if (!records) return sanitizeError(records.error(), {});
  std::vector<Error> errors;
  for (auto& rec : *records) {
    if (rec.State != kStatePublished && rec.State != kStateCancelled) continue;
    const bool listed = rec.SecretRefs && !rec.SecretRefs->empty();
    if (!listed && !rec.CleanupPending) continue;
    auto claim = locker_->ClaimOperation(rec.OperationID);
    if (!claim) continue;  // a resume or abandon of it runs now and cleans up itself
    errors.push_back(cleanupPending(Background(), rec));
  }
  return Join(std::move(errors));
}

std::pair<std::vector<std::string>, Error> Service::storePendingSecrets(
    const Context& ctx, const std::string& operation_id,
    const std::vector<domain::SecretEdit>& edits) {
  std::vector<std::string> keys;
  if (Error err = CheckPendingSizes(edits)) return {keys, err};
  for (const auto& edit : edits) {
    if (!IsReplace(edit)) continue;
    if (!creds_) return {keys, platform::ErrCredentialStoreUnavailable};
    std::string key = pendingSecretKey(operation_id, edit.Name);
    if (auto st = creds_->Set(ctx, key, edit.Value()); !st) {
      if (Unavailable(st.error())) return {keys, platform::ErrCredentialStoreUnavailable};
      if (Is(st.error(), platform::ErrCredentialValueTooLarge)) {
        return {keys, TooLarge(edit)};
      }
      return {keys, kErrPendingWrite};
    }
    keys.push_back(std::move(key));
  }
  return {keys, Error()};
}

Expected<std::vector<domain::SecretEdit>> Service::editsWithPendingValues(
    const Context& ctx, const OperationRecord& record) {
  std::vector<domain::SecretEdit> edits;
  for (const auto& edit : record.SecretEdits) {
    if (!IsReplace(edit)) {
      edits.push_back(domain::NewSecretEdit(edit.Name, edit.Operation, ""));
      continue;
    }
    if (!creds_) return Fail(platform::ErrCredentialStoreUnavailable);
    auto value = creds_->Get(ctx, pendingSecretKey(record.OperationID, edit.Name));
    if (!value) {
      if (Unavailable(value.error())) return Fail(platform::ErrCredentialStoreUnavailable);
      return Fail(kErrPendingMissing);
    }
    edits.push_back(domain::NewSecretEdit(edit.Name, edit.Operation, *value));
  }
  return edits;
}

std::vector<std::string> Service::pendingValues(const Context& ctx, const OperationRecord& record) {
  std::vector<std::string> values;
  if (!creds_) return values;
  for (const auto& edit : record.SecretEdits) {
    if (!IsReplace(edit)) continue;
    auto value = creds_->Get(ctx, pendingSecretKey(record.OperationID, edit.Name));
    if (value) values.push_back(*value);
  }
  return values;
}

Error Service::deleteKeys(const Context& ctx, const std::vector<std::string>& keys) {
  if (!creds_) return Error();
  std::vector<Error> errors;
  for (const auto& key : keys) {
    if (auto st = creds_->Delete(ctx, key); !st) {
      errors.push_back(Unavailable(st.error()) ? platform::ErrCredentialStoreUnavailable
                                               : kErrPendingDelete);
    }
  }
  return Join(std::move(errors));
}

Error Service::cleanupPending(const Context& ctx, OperationRecord& record) {
  if (record.SecretRefs && !record.SecretRefs->empty()) {
    if (Error err = deleteKeys(ctx, *record.SecretRefs)) {
      record.CleanupPending = true;
      Error saved = ErrOf(save(record));
      return Join({sanitizeError(err, {}), sanitizeError(saved, {})});
    }
    // The values are gone: the record stops naming them, so nothing tries again.
    record.SecretRefs = std::vector<std::string>{};
    record.CleanupPending = false;
    return sanitizeError(ErrOf(save(record)), {});
  }
  if (record.CleanupPending) {
    record.CleanupPending = false;
    return sanitizeError(ErrOf(save(record)), {});
  }
  return Error();
}

}  // namespace plumtide::deployment
