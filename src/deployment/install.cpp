// Install: the request checks, the choice between continuing an unfinished record and starting
// anew, and the seven journalled steps, one function a step, in the order they run.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "cloudflare/names.h"
#include "deployment/lifecycle.h"
#include "deployment/operation.h"
#include "deployment/scanner.h"

namespace plumtide::deployment {
namespace {

constexpr size_t kPreflight = 0;
constexpr size_t kBucket = 1;
constexpr size_t kScript = 2;
constexpr size_t kSubdomain = 3;
constexpr size_t kPublicURL = 4;
constexpr size_t kCron = 5;
constexpr size_t kVerify = 6;

constexpr std::string_view kNameTaken = "同名 Worker 已存在；请选择其他名称或使用接管现有服务";

const Error kErrNoSingleVersion = NewError("deployment has no single active version");

void Running(OperationRecord& r, size_t index, std::string_view message) {
  SetStep(r, index, kStateApplying, message);
}

void Done(OperationRecord& r, size_t index, std::string_view message, std::string evidence) {
  SetStep(r, index, kStatePublished, message, std::move(evidence));
}

bool StepDone(const OperationRecord& r, size_t index) {
  return index < r.Steps.size() && r.Steps[index].State == kStatePublished;
}

// A workers.dev address is one host label: no "_" and no "-" at either end.
bool HostLabel(std::string_view name) {
  return name.find('_') == std::string_view::npos && !name.starts_with('-') && !name.ends_with('-');
}

}  // namespace

// The steps share the lifecycle, the context and the record of one run.
struct Lifecycle::InstallRun {
  Lifecycle& l;
  const Context& ctx;
  OperationRecord& rec;

  const domain::Target& target() const { return rec.Target; }

  // A definite failure of one step; the record's save is best effort.
  Error failure(size_t step, std::string_view state, std::string code, std::string message,
                const Error& cause = Error()) {
    rec.State = std::string(state);
    rec.FailureCode = code;
    SetStep(rec, step, state, message, errorEvidence(cause));
    (void)l.save(rec);
    return codedError(std::move(code), std::move(message));
  }
  Error failed(size_t step, std::string code, std::string message, const Error& cause = Error()) {
    return failure(step, kStateFailed, std::move(code), std::move(message), cause);
  }
  // An answer that leaves the account's state open.
  Error unknown(size_t step, const Error& err) {
    rec.State = std::string(kStateUnknown);
    SetStep(rec, step, kStateUnknown, "结果未知；下次运行会先核对远端资源", errorEvidence(err));
    (void)l.save(rec);
    return sanitizeError(err, {});
  }

  Error preflight() {
    const std::string& account = target().AccountID;
    auto scripts = l.api_->ListScripts(ctx, account);
    if (!scripts) {
      return failed(kPreflight, "INVALID_REQUEST", "无法列出 Worker 脚本，请检查令牌权限", scripts.error());
    }
    auto buckets = l.api_->ListR2Buckets(ctx, account);
    if (!buckets) {
      return failed(kPreflight, "INVALID_REQUEST", "无法列出 R2 存储桶，请检查令牌权限", buckets.error());
    }
    auto subdomain = l.api_->WorkersSubdomain(ctx, account);
    if (!subdomain) {
      return failed(kPreflight, "SUBDOMAIN_UNAVAILABLE",
                    fmt::format("该账户没有可用的 {} 子域，无法生成公开地址", kWorkersDomain),
                    subdomain.error());
    }
    bool script_exists = std::any_of(scripts->begin(), scripts->end(),
                                     [&](const ScriptSummary& s) { return s.id == target().ScriptName; });
    if (script_exists && !rec.ScriptUploadAttempted) {
      return failed(kPreflight, "NAME_TAKEN", std::string(kNameTaken));
    }
    bool bucket_exists = std::any_of(buckets->begin(), buckets->end(),
                                     [&](const R2Bucket& b) { return b.Name == rec.BucketName; });
    if (bucket_exists && !rec.BucketCreateAttempted) {
      return failed(kPreflight, "BUCKET_TAKEN", "同名 R2 存储桶已存在；请选择其他名称或使用接管现有服务");
    }
    if (rec.PublicBaseURL.empty()) {
      rec.PublicBaseURL = fmt::format("https://{}.{}.{}", target().ScriptName, *subdomain, kWorkersDomain);
    }
    Done(rec, kPreflight, fmt::format("已确认令牌权限、名称可用性和 {} 子域", kWorkersDomain), "");
    rec.State = std::string(kStateApplying);
    return ErrOf(l.save(rec));
  }

  Error bucket() {
    Running(rec, kBucket, "正在创建 R2 存储桶");
    rec.State = std::string(kStateApplying);
    if (auto st = l.save(rec); !st) return st.error();
    auto existing = l.api_->GetR2Bucket(ctx, target().AccountID, rec.BucketName);
    if (existing) {
      if (!rec.BucketCreateAttempted) return failed(kBucket, "BUCKET_TAKEN", "同名 R2 存储桶已存在；请选择其他名称");
    } else if (!Is(existing.error(), cloudflare::ErrResourceNotFound)) {
      return unknown(kBucket, existing.error());
    } else {
      rec.BucketCreateAttempted = true;
      if (auto st = l.save(rec); !st) return st.error();
      auto created = l.api_->CreateR2Bucket(ctx, target().AccountID, rec.BucketName);
      if (!created) {
        const Error& err = created.error();
        if (Is(err, cloudflare::ErrResourceAlreadyExists)) {
          Done(rec, kBucket, "已确认上一步创建的 R2 存储桶", rec.BucketName);
          return ErrOf(l.save(rec));
        }
        if (definitiveClientError(err)) {
          rec.BucketCreateAttempted = false;
          return failed(kBucket, "INVALID_REQUEST", "创建 R2 存储桶被拒绝", err);
        }
        return unknown(kBucket, err);
      }
    }
    Done(rec, kBucket, "R2 存储桶已就绪", rec.BucketName);
    return ErrOf(l.save(rec));
  }

  Error script() {
    Running(rec, kScript, "正在上传 Worker 脚本并应用数据库迁移");
    rec.State = std::string(kStateApplying);
    if (auto st = l.save(rec); !st) return st.error();
    auto scripts = l.api_->ListScripts(ctx, target().AccountID);
    if (!scripts) return failed(kScript, "INVALID_REQUEST", "无法读取 Worker 脚本列表", scripts.error());
    auto live = std::find_if(scripts->begin(), scripts->end(),
                             [&](const ScriptSummary& s) { return s.id == target().ScriptName; });
    std::string base_tag;
    if (live != scripts->end()) {
      if (!rec.ScriptUploadAttempted) return failed(kScript, "NAME_TAKEN", std::string(kNameTaken));
      base_tag = live->migration_tag;  // this install's earlier upload
    }
    const release::Package& pkg = l.pkg_;
    std::map<std::string, std::string> vars;
    for (const std::string& name : pkg.Manifest().ResourceTemplate.PlainVars) {
      if (name == "ACTIVE_CHANNEL") {
        vars[name] = rec.ActiveChannel;
      } else if (name == "PUBLIC_BASE_URL") {
        vars[name] = rec.PublicBaseURL;
      } else {
        vars[name] = "";
      }
    }
    rec.ScriptUploadAttempted = true;
    // What the verification expects live: the release this run uploads.
    rec.ReleaseVersion = pkg.Version();
    if (auto st = l.save(rec); !st) return st.error();
    ScriptUploadPlan plan;
    plan.ConfigJSON = rec.ConfigJSON;
    plan.BucketName = rec.BucketName;
    plan.PlainVars = std::move(vars);
    plan.BaseTag = base_tag;
    plan.Message = "PlumTide Bot install " + rec.OperationID;
    auto uploaded = l.api_->UploadScript(ctx, target(), pkg.ManifestJSON(), pkg.Modules(), plan);
    if (!uploaded) {
      const Error& err = uploaded.error();
      const bool client = definitiveClientError(err);
      if (isNotSent(err) || isCode(err, "MIGRATION_HISTORY_MISMATCH") || client) {
        // Nothing was created by this upload; an earlier upload of this install stays ours.
        if (live == scripts->end()) rec.ScriptUploadAttempted = false;
        return failed(kScript, client ? "UPLOAD_REJECTED" : errCodeOrDefault(err, "INVALID_REQUEST"),
                      "上传被拒绝", err);
      }
      return unknown(kScript, err);
    }
    Done(rec, kScript, "Worker 脚本已上传", uploaded->MigrationTag);
    return ErrOf(l.save(rec));
  }

  Error subdomain() {
    Running(rec, kSubdomain, fmt::format("正在启用 {} 入口", kWorkersDomain));
    if (auto st = l.save(rec); !st) return st.error();
    if (auto st = l.api_->EnableWorkersDev(ctx, target()); !st) {
      return failed(kSubdomain, "INVALID_REQUEST", fmt::format("无法启用 {} 入口", kWorkersDomain), st.error());
    }
    Done(rec, kSubdomain, fmt::format("{} 入口已启用", kWorkersDomain), rec.PublicBaseURL);
    return ErrOf(l.save(rec));
  }

  Error publicURL() {
    auto url = boost::urls::parse_uri(rec.PublicBaseURL);
    if (!url || url->scheme() != "https" || url->host().empty()) {
      Error cause = url ? Error() : NewError(url.error().message());
      return failed(kPublicURL, "SUBDOMAIN_UNAVAILABLE", "无法生成有效的公开地址", cause);
    }
    Done(rec, kPublicURL, "公开地址已确定", rec.PublicBaseURL);
    return ErrOf(l.save(rec));
  }

  Error cron() {
    const std::vector<std::string> wanted = l.pkg_.Manifest().ResourceTemplate.Crons;
    auto live = l.api_->GetSchedules(ctx, target());
    if (!live) return failed(kCron, "INVALID_REQUEST", "无法读取定时任务", live.error());
    if (!sameStrings(*live, wanted)) {
      Running(rec, kCron, "正在写入定时任务");
      if (auto st = l.save(rec); !st) return st.error();
      if (auto st = l.api_->PutSchedules(ctx, target(), wanted); !st) return unknown(kCron, st.error());
    }
    std::string joined;
    for (const std::string& c : wanted) joined += (joined.empty() ? "" : ",") + c;
    Done(rec, kCron, "定时任务已就绪", joined);
    return ErrOf(l.save(rec));
  }

  Error verify() {
    Running(rec, kVerify, "正在读取部署确认安装结果");
    rec.State = std::string(kStateVerifying);
    if (auto st = l.save(rec); !st) return st.error();
    auto snapshot = l.api_->ReadSnapshot(ctx, target());
    if (!snapshot) return unknown(kVerify, snapshot.error());
    if (snapshot->VersionID.empty() || snapshot->ActiveVersionCount != 1) return unknown(kVerify, kErrNoSingleVersion);
    if (!sameJSON(snapshot->ConfigJSON, rec.ConfigJSON)) {
      return failure(kVerify, kStateUnknown, "VERIFY_FAILED", "安装后读取的配置与写入的配置不一致");
    }
    if (snapshot->ReleaseVersion != rec.ReleaseVersion) {
      return failure(kVerify, kStateUnknown, "VERIFY_FAILED", "安装后读取的版本与发布包版本不一致");
    }
    rec.DeploymentID = snapshot->DeploymentID;
    rec.StagedVersionID = snapshot->VersionID;
    rec.State = std::string(kStatePublished);
    Done(rec, kVerify, "安装完成并已读取部署确认", snapshot->VersionID);
    return ErrOf(l.save(rec));
  }
};

namespace {

Error InvalidRequest(std::string message) { return codedError("INVALID_REQUEST", std::move(message)); }

}  // namespace

LifecycleOutcome Lifecycle::Install(const Context& ctx, const InstallRequest& request) {
  if (!journal_) return {{}, InvalidRequest("install requires an operation journal")};
  if (pkg_.ManifestJSON().empty()) {
    return {{}, releaseUnavailable()};
  }
  if (auto st = cloudflare::ValidateAccountID(request.AccountID); !st) return {{}, InvalidRequest(st.error().Text())};
  if (auto st = cloudflare::ValidateWorkerName(request.WorkerName); !st) {
    return {{}, InvalidRequest(st.error().Text())};
  }
  if (!HostLabel(request.WorkerName)) {
    return {{}, InvalidRequest("服务名称只能包含小写字母、数字和中间的连字符")};
  }
  if (auto st = cloudflare::ValidateBucketName(request.BucketName); !st) return {{}, InvalidRequest(st.error().Text())};
  if (request.ActiveChannel != "telegram" && request.ActiveChannel != "wechat") {
    return {{}, InvalidRequest("ACTIVE_CHANNEL must be telegram or wechat")};
  }
  const domain::Target target{request.AccountID, request.WorkerName};
  auto config = installConfigJSON(target, request.Config);
  if (!config) return {{}, config.error()};
  // An install record keeps its configuration as it is (a resume uploads it and compares it), so
  // nothing the scanner marks as a credential may be in it; the page's role models never are.
  if (!credentialPointers(*config).empty()) {
    return {{}, InvalidRequest("安装配置中含有明文凭据；凭据只能保存为 Cloudflare secret")};
  }

  auto lock = LockTarget(locker_.get(), ctx, target);
  if (!lock) return {{}, sanitizeError(lock.error(), {})};
  if (!request.ResumeOperationID.empty()) {
    auto resumed = journal_->Load(request.ResumeOperationID);
    if (!resumed) return {{}, sanitizeError(resumed.error(), {})};
    if (resumed->State == kStatePublished || resumed->State == kStateCancelled) return {operationResult(*resumed), Error()};
  }
  auto found = findInstallRecord(target, request, *config);
  if (!found) return {{}, found.error()};
  OperationRecord rec = std::move(*found);
  if (rec.OperationID.empty()) {
    auto id = newOperationID();
    if (!id) return {{}, sanitizeError(id.error(), {})};
    rec.OperationID = *id;
    rec.Kind = "install";
    rec.Target = target;
    rec.State = std::string(kStatePlanned);
    rec.Steps = installSteps();
    rec.ConfigJSON = *config;
    rec.BucketName = request.BucketName;
    rec.ReleaseVersion = pkg_.Version();
    rec.ActiveChannel = request.ActiveChannel;
    rec.CreatedAt = clock_();
    if (auto st = save(rec); !st) return {operationResult(rec), st.error()};
  }
  return runInstall(ctx, rec);
}

Expected<OperationRecord> Lifecycle::findInstallRecord(const domain::Target& target, const InstallRequest& request,
                                                       const std::string& config_json) {
  auto records = journal_->List();
  if (!records) return Fail(sanitizeError(records.error(), {}));
  const OperationRecord* newest = nullptr;
  for (const OperationRecord& r : *records) {
    if (damagedRecordOf(r, target)) return Fail(damagedRecordError(r.OperationID, r.LoadError));
    if (r.Kind != "install" || r.Target.AccountID != target.AccountID || r.Target.ScriptName != target.ScriptName) {
      continue;
    }
    if (r.State == kStatePublished || r.State == kStateCancelled) continue;
    if (r.State == kStateFailed && !r.BucketCreateAttempted && !r.ScriptUploadAttempted) continue;
    if (!newest || r.UpdatedAt > newest->UpdatedAt) newest = &r;
  }
  if (!newest) return OperationRecord{};
  if (newest->BucketName == request.BucketName && newest->ActiveChannel == request.ActiveChannel &&
      sameJSON(newest->ConfigJSON, config_json)) {
    return *newest;
  }
  return Fail(codedError("INSTALL_CONFLICT",
                         "an unfinished install for this Worker uses different settings; finish or cancel it "
                         "before starting another"));
}

LifecycleOutcome Lifecycle::runInstall(const Context& ctx, OperationRecord& rec) {
  if (Error err = ctx.Err()) {
    rec.State = std::string(kStateCancelled);
    (void)save(rec);
    return {operationResult(rec), err};
  }
  InstallRun run{*this, ctx, rec};
  Error err = run.preflight();
  // The steps already done are skipped; the preflight and the verification run every time.
  const std::pair<size_t, Error (InstallRun::*)()> steps[] = {
      {kBucket, &InstallRun::bucket}, {kScript, &InstallRun::script}, {kSubdomain, &InstallRun::subdomain},
      {kPublicURL, &InstallRun::publicURL}, {kCron, &InstallRun::cron},
  };
  for (const auto& [index, step] : steps) {
    if (err) break;
    if (!StepDone(rec, index)) err = (run.*step)();
  }
  if (!err) err = run.verify();
  return {operationResult(rec), err};
}

}  // namespace plumtide::deployment
