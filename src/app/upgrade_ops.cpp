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

constexpr std::string_view kUpgradeRunning = "这个部署的升级正在进行，请等它结束";

// The claim an upgrade of the deployment holds, and its resume too.
std::string UpgradeClaim(const domain::Target& target) { return "upgrade " + target.AccountID + "/" + target.ScriptName; }

std::string WatchKey(const domain::Target& target) { return target.AccountID + "/" + target.ScriptName; }

bool UpgradeOf(const deployment::OperationRecord& r, const domain::Target& target) {
  return r.Kind == "upgrade" && r.Target.AccountID == target.AccountID && r.Target.ScriptName == target.ScriptName;
}

}  // namespace

Service::UpgradeRun::UpgradeRun(Service* service, const domain::Target& target, std::string resumed)
    : service_(service), key_(WatchKey(target)) {
  std::set<std::string> known;
  if (service_->deps_.journal) {
    if (auto records = service_->deps_.journal->List()) {
      for (const deployment::OperationRecord& r : *records) {
        if (UpgradeOf(r, target)) known.insert(r.OperationID);
      }
    }
  }
  std::lock_guard lock(service_->upgradeMu_);
  UpgradeWatch& watch = service_->upgrades_[key_];
  ++watch.running;
  watch.known = std::move(known);
  watch.resumed = std::move(resumed);
}

Service::UpgradeRun::~UpgradeRun() {
  if (ended_) return;
  std::lock_guard lock(service_->upgradeMu_);
  --service_->upgrades_[key_].running;
}

Outcome<ResultDTO> Service::UpgradeRun::End(Outcome<ResultDTO> answer) {
  std::lock_guard lock(service_->upgradeMu_);
  UpgradeWatch& watch = service_->upgrades_[key_];
  --watch.running;
  ended_ = true;
  watch.last = answer.record;
  watch.lastError = answer.err ? answer.err.Text() : std::string();
  return answer;
}

void Service::KeepUpgradeAnswer(const domain::Target& target, const Outcome<ResultDTO>& answer) {
  std::lock_guard lock(upgradeMu_);
  auto it = upgrades_.find(WatchKey(target));
  if (it == upgrades_.end() || !it->second.last || !answer.record) return;
  if (it->second.last->operationId != answer.record->operationId) return;
  it->second.last = answer.record;
  it->second.lastError = answer.err ? answer.err.Text() : std::string();
}

bool Service::UpgradeRunning(const deployment::OperationRecord& r) {
  if (r.Kind != "upgrade") return false;
  std::lock_guard lock(upgradeMu_);
  auto it = upgrades_.find(WatchKey(r.Target));
  if (it == upgrades_.end() || it->second.running == 0) return false;
  return !it->second.known.contains(r.OperationID) || it->second.resumed == r.OperationID;
}

Expected<UpgradeProgressDTO> Service::UpgradeProgress() {
  auto target = ManagedTarget(Background());
  if (!target) return std::unexpected(target.error());
  UpgradeWatch watch;
  {
    std::lock_guard lock(upgradeMu_);
    if (auto it = upgrades_.find(WatchKey(*target)); it != upgrades_.end()) watch = it->second;
  }
  UpgradeProgressDTO out;
  out.running = watch.running > 0;
  if (!out.running) {
    out.result = std::move(watch.last);
    out.error = std::move(watch.lastError);
    return out;
  }
  // The running call's record: a new upgrade record of the deployment (the newest, when a resume
  // ran the upgrade again), else the record the resume settles. Until the lifecycle has written
  // one there is none; a journal that does not read leaves the progress without it.
  if (!deps_.journal) return out;
  std::optional<deployment::OperationRecord> found;
  if (auto records = deps_.journal->List()) {
    for (deployment::OperationRecord& r : *records) {
      if (!UpgradeOf(r, *target) || watch.known.contains(r.OperationID)) continue;
      if (!found || r.CreatedAt > found->CreatedAt) found = std::move(r);
    }
  }
  if (!found && !watch.resumed.empty()) {
    if (auto rec = deps_.journal->Load(watch.resumed)) found = std::move(*rec);
  }
  if (found) out.result = RecordForm(*found, target->ScriptName);
  return out;
}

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
    auto claim = deps_.locker->ClaimOperation(UpgradeClaim(*target));
    if (!claim) return std::unexpected(Coded("OPERATION_IN_PROGRESS", std::string(kUpgradeRunning)));
    running = std::move(*claim);
  }
  UpgradeRun run(this, *target);
  RemoteWork work(this, "升级");
  ResultOrError out = deps_.lifecycle->Upgrade(work.ctx(), *target, *pkg);
  Error err = out.Err ? RedactError(out.Err) : Error();
  ReportFeature("upgrade", out.Res.State, err);
  return run.End(WithError(SummaryFromResult(out.Res, target->ScriptName), std::move(err)));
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
  // A resume may publish or verify as an upgrade does: it takes the same claim, so that it and a
  // new upgrade of the deployment never run at once.
  std::optional<deployment::TargetLock> running;
  if (deps_.locker) {
    auto claim = deps_.locker->ClaimOperation(UpgradeClaim(target));
    if (!claim) return std::unexpected(Coded("OPERATION_IN_PROGRESS", std::string(kUpgradeRunning)));
    running = std::move(*claim);
  }
  UpgradeRun run(this, target, loaded.OperationID);
  RemoteWork work(this, "升级");
  ResultOrError out = deps_.lifecycle->ResumeUpgrade(work.ctx(), loaded.OperationID, *pkg);
  Error err = out.Err ? RedactError(out.Err) : Error();
  ResultDTO dto = SummaryFromResult(out.Res, target.ScriptName);
  if (!err && out.Res.State == deployment::kStateNeedsInput) {
    dto.warnings.emplace_back("已上传的升级结果无法确认；客户端不会自动重试。");
  }
  return run.End(WithError(std::move(dto), std::move(err)));
}

}  // namespace plumtide::app
