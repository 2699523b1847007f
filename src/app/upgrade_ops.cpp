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

// The lifecycle settles the record under the target's lock; the card shows the record as it was
// left, or the new upgrade's result when one ran and did not publish.
Outcome<ResultDTO> Service::ResumeUpgrade(const deployment::OperationRecord& loaded, const domain::Target& target) {
  auto pkg = ReleasePackage();
  if (!pkg) return Outcome<ResultDTO>::Both(RecordForm(loaded, target.ScriptName), pkg.error());
  if (!deps_.lifecycle) return Unavailable();
  // A record that never uploaded runs the upgrade again: a new release under a half-restored bot
  // would leave its archive no way back in, so that waits for the restore.
  const bool settled = loaded.State == deployment::kStatePublished || loaded.State == deployment::kStateCancelled;
  if (!settled && !loaded.ScriptUploadAttempted && !loaded.StageAttempted) {
    if (auto st = RefuseWhileRestorePending(&target); !st) {
      return Outcome<ResultDTO>::Both(RecordForm(loaded, target.ScriptName), st.error());
    }
  }
  ResultOrError out = deps_.lifecycle->ResumeUpgrade(Background(), loaded.OperationID, *pkg);
  Error err = out.Err ? RedactError(out.Err) : Error();
  ResultDTO dto = SummaryFromResult(out.Res, target.ScriptName);
  if (!err && out.Res.State == deployment::kStateNeedsInput) {
    dto.warnings.emplace_back("已上传的升级结果无法确认；客户端不会自动重试。");
  }
  return WithError(std::move(dto), std::move(err));
}

}  // namespace plumtide::app
