// The service object's upgrade operations: whether the embedded release is newer than the live
// one, the upgrade itself, and the resume of an upgrade whose outcome was left open, settled
// from what is live before anything is sent again.
#include "app/upgrade_ops.h"

#include <algorithm>

#include "app/helpers.h"
#include "app/service.h"
#include "deployment/bindings.h"
#include "domain/error.h"
#include "deployment/lifecycle.h"
#include "modelcatalog/modelcatalog.h"
#include "release/version.h"

namespace plumtide::app {
namespace {

std::unexpected<Error> Unavailable() { return std::unexpected(ErrServiceUnavailable()); }

Outcome<ResultDTO> WithError(ResultDTO dto, Error err) {
  if (!err) return dto;
  return Outcome<ResultDTO>::Both(std::move(dto), std::move(err));
}

// The key secrets the chosen role models need that the Worker does not hold.
std::vector<std::string> MissingModelKeys(const domain::Snapshot& snapshot) {
  if (snapshot.ConfigJSON.empty()) return {};
  auto models = modelcatalog::ParseModels(snapshot.ConfigJSON);
  if (!models) return {};
  std::vector<std::string> missing;
  for (const std::string& name : modelcatalog::RequiredSecretNames(*models)) {
    if (std::find(snapshot.SecretNames.begin(), snapshot.SecretNames.end(), name) == snapshot.SecretNames.end()) {
      missing.push_back(name);
    }
  }
  return missing;
}

void AllStepsPublished(deployment::OperationRecord& r) {
  for (domain::Step& s : r.Steps) s.State = std::string(deployment::kStatePublished);
}

void LastStep(deployment::OperationRecord& r, std::string_view state, std::string_view message) {
  if (r.Steps.empty()) return;
  r.Steps.back().State = std::string(state);
  r.Steps.back().Message = std::string(message);
}

bool Settled(const deployment::OperationRecord& r) {
  return r.State == deployment::kStatePublished || r.State == deployment::kStateCancelled;
}

}  // namespace

Expected<UpgradeDTO> Service::UpgradeAvailable() {
  const Context ctx = Background();
  auto target = ManagedTarget(ctx);
  if (!target) return std::unexpected(target.error());
  if (auto pkg = ReleasePackage(); !pkg) {
    return UpgradeDTO{.available = false, .reason = domain::CodeOf(pkg.error())};
  }
  if (!deps_.snapshots) return Unavailable();
  const std::string embedded = deps_.release->Version();
  auto snapshot = deps_.snapshots->ReadSnapshot(ctx, *target);
  if (!snapshot) return std::unexpected(RedactError(snapshot.error()));
  UpgradeDTO out;
  out.modelKeysMissing = MissingModelKeys(*snapshot);
  out.currentVersion = snapshot->ReleaseVersion;
  out.availableVersion = embedded;
  if (out.currentVersion.empty()) {
    out.reason = "VERSION_UNKNOWN_REIMPORT";
    return out;
  }
  auto order = release::CompareVersions(out.currentVersion, embedded);
  if (!order.comparable) {
    out.reason = "VERSION_UNKNOWN";
  } else if (order.order < 0) {
    out.available = true;
  } else if (order.order > 0) {
    out.reason = "DOWNGRADE_REJECTED";
  } else {
    out.reason = "UP_TO_DATE";
  }
  return out;
}

Outcome<ResultDTO> Service::Upgrade() {
  const Context ctx = Background();
  auto pkg = ReleasePackage();
  if (!pkg) return std::unexpected(pkg.error());
  auto target = ManagedTarget(ctx);
  if (!target) return std::unexpected(target.error());
  if (!deps_.lifecycle) return Unavailable();
  if (auto st = RefuseWhileRestorePending(&*target); !st) return std::unexpected(st.error());
  // A second upgrade of the same deployment while one runs is refused at once: waiting for the
  // lock would only find the first one's new version and fail on it.
  std::optional<deployment::TargetLock> running;
  if (deps_.locker) {
    auto claim = deps_.locker->ClaimOperation("upgrade " + target->AccountID + "/" + target->ScriptName);
    if (!claim) return std::unexpected(Coded("OPERATION_IN_PROGRESS", "这个部署的升级正在进行，请等它结束"));
    running = std::move(*claim);
  }
  ResultOrError out = deps_.lifecycle->Upgrade(ctx, *target, *pkg);
  Error err = out.Err ? RedactError(out.Err) : Error();
  ReportFeature("upgrade", out.Res.State, err);
  return WithError(SummaryFromResult(out.Res, target->ScriptName), std::move(err));
}

// The per-target lock is held while the record is read, checked and saved, but not across the
// new upgrade, which takes it itself (the lock is not re-entrant).
Outcome<ResultDTO> Service::ResumeUpgrade(const deployment::OperationRecord& loaded, const domain::Target& target) {
  const Context ctx = Background();
  const std::string& worker = target.ScriptName;
  auto pkg = ReleasePackage();
  if (!pkg) return Outcome<ResultDTO>::Both(RecordForm(loaded, worker), pkg.error());
  if (!deps_.journal || !deps_.snapshots || !deps_.lifecycle) return Unavailable();

  deployment::OperationRecord rec;
  {
    auto lock = deployment::LockTarget(deps_.locker.get(), ctx, target);
    if (!lock) return Outcome<ResultDTO>::Both(RecordForm(loaded, worker), RedactError(lock.error()));
    auto fresh = deps_.journal->Load(loaded.OperationID);
    if (!fresh) return Outcome<ResultDTO>::Both(RecordForm(loaded, worker), RedactError(fresh.error()));
    rec = std::move(*fresh);
    if (Settled(rec)) return RecordForm(rec, worker);
    auto snapshot = deps_.snapshots->ReadSnapshot(ctx, target);
    if (!snapshot) return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(snapshot.error()));
    const std::string expected = rec.ReleaseVersion.empty() ? pkg->Version() : rec.ReleaseVersion;
    const bool live = !expected.empty() && snapshot->ReleaseVersion == expected &&
                      snapshot->ActiveVersionCount == 1 && !snapshot->VersionID.empty() &&
                      deployment::VerifyUpgradeIdentity(snapshot->SettingsJSON, rec.BucketName,
                                                        pkg->Manifest().ResourceTemplate)
                          .has_value();
    if (live) {
      rec.State = std::string(deployment::kStatePublished);
      rec.DeploymentID = snapshot->DeploymentID;
      rec.StagedVersionID = snapshot->VersionID;
      rec.ReleaseVersion = expected;
      rec.UpdatedAt = deps_.now();
      AllStepsPublished(rec);
      if (auto st = deps_.journal->Save(rec); !st) {
        return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(st.error()));
      }
      return RecordForm(rec, worker);
    }
    if (rec.ScriptUploadAttempted) {
      // The upload may have run its migrations: never sent again from here.
      rec.State = std::string(deployment::kStateNeedsInput);
      rec.UpdatedAt = deps_.now();
      LastStep(rec, deployment::kStateNeedsInput, "升级上传结果未知；请核对 Cloudflare 部署后再继续");
      if (auto st = deps_.journal->Save(rec); !st) {
        return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(st.error()));
      }
      ResultDTO dto = RecordForm(rec, worker);
      dto.warnings.emplace_back("已上传的升级结果无法确认；客户端不会自动重试。");
      return dto;
    }
    // A new release under a half-restored bot would leave its archive no way back in.
    if (auto st = RefuseWhileRestorePending(&target); !st) {
      return Outcome<ResultDTO>::Both(RecordForm(rec, worker), st.error());
    }
    rec.State = std::string(deployment::kStateFailed);
    if (rec.FailureCode.empty()) rec.FailureCode = "NOT_SENT";
    rec.UpdatedAt = deps_.now();
    LastStep(rec, deployment::kStateNeedsInput, "升级尚未上传；正在重新执行一次");
    if (auto st = deps_.journal->Save(rec); !st) {
      return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(st.error()));
    }
  }

  ResultOrError out = deps_.lifecycle->Upgrade(ctx, target, *pkg);
  if (out.Err || out.Res.State != deployment::kStatePublished) {
    return WithError(SummaryFromResult(out.Res, worker), out.Err ? RedactError(out.Err) : Error());
  }
  auto lock = deployment::LockTarget(deps_.locker.get(), ctx, target);
  if (!lock) return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(lock.error()));
  if (auto again = deps_.journal->Load(rec.OperationID); again) rec = std::move(*again);
  rec.State = std::string(deployment::kStatePublished);
  rec.DeploymentID = out.Res.DeploymentID;
  rec.StagedVersionID = out.Res.VersionID;
  if (rec.ReleaseVersion.empty()) rec.ReleaseVersion = pkg->Version();
  rec.UpdatedAt = deps_.now();
  AllStepsPublished(rec);
  if (auto st = deps_.journal->Save(rec); !st) {
    return Outcome<ResultDTO>::Both(RecordForm(rec, worker), RedactError(st.error()));
  }
  return RecordForm(rec, worker);
}

}  // namespace plumtide::app
