#include "support/fakeaccount/fake_account.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace plumtide::fakeaccount {
namespace {

const Error kErrTransport = NewError("fake account: connection reset by peer");

std::string Key(const domain::Target& t) { return t.AccountID + "/" + t.ScriptName; }

json::Value ParsedOrNull(const std::string& text) {
  if (text.empty()) return json::Value::Null();
  auto v = json::Parse(text);
  return v ? *v : json::Value::Null();
}

std::string Canonical(const json::Value& v) {
  auto text = json::WriteCanonical(v);
  return text ? *text : std::string();
}

std::string ManifestVersion(const std::string& manifest_json) {
  auto doc = json::Parse(manifest_json);
  if (!doc || !doc->is_object()) return "";
  std::string version;
  (void)json::ReadField(*doc, "version", version);
  return version;
}

}  // namespace

std::string_view CallName(Call call) {
  switch (call) {
    case Call::kReadSnapshot: return "ReadSnapshot";
    case Call::kCreateVersion: return "CreateVersion";
    case Call::kActivateVersion: return "ActivateVersion";
    case Call::kFindVersion: return "FindVersionByOperation";
    case Call::kListScripts: return "ListScripts";
    case Call::kListBuckets: return "ListR2Buckets";
    case Call::kWorkersSubdomain: return "WorkersSubdomain";
    case Call::kGetBucket: return "GetR2Bucket";
    case Call::kCreateBucket: return "CreateR2Bucket";
    case Call::kUploadScript: return "UploadScript";
    case Call::kEnableWorkersDev: return "EnableWorkersDev";
    case Call::kGetSchedules: return "GetSchedules";
    case Call::kPutSchedules: return "PutSchedules";
  }
  return "?";
}

void FakeAccount::SetCrashSwitch(std::shared_ptr<CrashSwitch> crash) {
  std::lock_guard lock(mu_);
  crash_ = std::move(crash);
}

std::string FakeAccount::NextID(const char* prefix) {
  return fmt::format("{}-{:04}", prefix, ++next_id_);
}

FakeWorker* FakeAccount::Find(const domain::Target& target) {
  auto it = workers_.find(Key(target));
  return it == workers_.end() ? nullptr : &it->second;
}

const FakeWorker* FakeAccount::Find(const domain::Target& target) const {
  auto it = workers_.find(Key(target));
  return it == workers_.end() ? nullptr : &it->second;
}

void FakeAccount::Seed(const domain::Target& target, const std::string& tag,
                       const std::string& config, std::map<std::string, std::string> secrets,
                       std::map<std::string, std::string> vars) {
  std::lock_guard lock(mu_);
  FakeWorker& w = workers_[Key(target)];
  FakeVersion v{NextID("ver"), "seed", tag, config, std::move(secrets), std::move(vars)};
  w.versions.push_back(v);
  w.deployments.emplace_back(NextID("dep"), v.id);
}

void FakeAccount::SetBucket(const domain::Target& target, const std::string& bucket) {
  std::lock_guard lock(mu_);
  workers_[Key(target)].bucket = bucket;
}

std::string FakeAccount::ForeignUpload(const domain::Target& target, const std::string& config) {
  std::lock_guard lock(mu_);
  FakeWorker* w = Find(target);
  FakeVersion v = w->versions.back();
  v.id = NextID("ver");
  v.message = "uploaded by another client";
  if (!config.empty()) v.config = config;
  w->versions.push_back(v);
  return v.id;
}

std::string FakeAccount::ForeignDeploy(const domain::Target& target, const std::string& version_id) {
  std::lock_guard lock(mu_);
  FakeWorker* w = Find(target);
  std::string id = NextID("dep");
  w->deployments.emplace_back(id, version_id);
  w->no_active_version = false;
  return id;
}

void FakeAccount::ForeignSecretChange(const domain::Target& target, const std::string& name,
                                      const std::string& value) {
  std::lock_guard lock(mu_);
  FakeWorker* w = Find(target);
  FakeVersion v = w->versions.back();
  v.id = NextID("ver");
  v.message = "secret changed by another client";
  v.secrets[name] = value;
  w->versions.push_back(v);
  w->deployments.emplace_back(NextID("dep"), v.id);
}

void FakeAccount::SetNoActiveVersion(const domain::Target& target, bool none) {
  std::lock_guard lock(mu_);
  Find(target)->no_active_version = none;
}

void FakeAccount::SetSplitTraffic(const domain::Target& target, bool split) {
  std::lock_guard lock(mu_);
  Find(target)->split_traffic = split;
}

void FakeAccount::Inject(Call call, int nth, Fault fault, Error err) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{call, counts_[call] + nth, fault, err ? err : kErrTransport});
}

void FakeAccount::After(Call call, int nth, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  hooks_.push_back(Hook{call, counts_[call] + nth, std::move(fn)});
}

void FakeAccount::RunHooks(Call call) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    int n = counts_[call];
    for (auto it = hooks_.begin(); it != hooks_.end();) {
      if (it->call == call && it->at == n) {
        due.push_back(std::move(it->fn));
        it = hooks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fn : due) fn();
}

void FakeAccount::EmptyVersionIDOnce() {
  std::lock_guard lock(mu_);
  empty_id_once_ = true;
}

void FakeAccount::ClearFaults() {
  std::lock_guard lock(mu_);
  rules_.clear();
  hooks_.clear();
  empty_id_once_ = false;
}

std::optional<FakeAccount::Rule> FakeAccount::Enter(Call call) {
  int n = ++counts_[call];
  for (const Rule& r : rules_) {
    if (r.call == call && r.at == n) return r;
  }
  return std::nullopt;
}

void FakeAccount::Record(Call call, bool took_effect, bool ok) {
  log_.push_back(LoggedCall{call, took_effect, ok});
}

std::vector<LoggedCall> FakeAccount::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

int FakeAccount::Posts() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                        [](const LoggedCall& c) { return c.took_effect; }));
}

int FakeAccount::Calls(Call call) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(log_.begin(), log_.end(), [&](const LoggedCall& c) { return c.call == call; }));
}

int FakeAccount::UploadsOf(const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  const std::string message = "PlumTide Bot publish " + operation_id;
  int n = 0;
  for (const auto& [key, w] : workers_) {
    n += static_cast<int>(std::count_if(w.versions.begin(), w.versions.end(),
                                        [&](const FakeVersion& v) { return v.message == message; }));
  }
  return n;
}

int FakeAccount::DeploymentsOf(const domain::Target& target, const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  const FakeWorker* w = Find(target);
  if (!w) return 0;
  std::set<std::string> ours;
  for (const auto& v : w->versions) {
    if (v.message == "PlumTide Bot publish " + operation_id) ours.insert(v.id);
  }
  return static_cast<int>(std::count_if(w->deployments.begin(), w->deployments.end(),
                                        [&](const auto& d) { return ours.count(d.second) > 0; }));
}

FakeWorker FakeAccount::Worker(const domain::Target& target) const {
  std::lock_guard lock(mu_);
  const FakeWorker* w = Find(target);
  return w ? *w : FakeWorker{};
}

FakeVersion FakeAccount::Active(const domain::Target& target) const {
  std::lock_guard lock(mu_);
  const FakeWorker* w = Find(target);
  if (!w || w->deployments.empty() || w->no_active_version) return {};
  for (const auto& v : w->versions) {
    if (v.id == w->deployments.back().second) return v;
  }
  return {};
}

Expected<domain::Snapshot> FakeAccount::SnapshotLocked(const domain::Target& target) const {
  const FakeWorker* w = Find(target);
  if (!w) return Fail(fmt::format("fake account: no Worker {}", text::Quote(target.ScriptName)));
  if (w->deployments.empty()) {
    return Fail(fmt::format("cloudflare: script {} has no deployments", text::Quote(target.ScriptName)));
  }
  const auto& [deployment_id, deployed] = w->deployments.back();
  const FakeVersion* active = nullptr;
  for (const auto& v : w->versions) {
    if (v.id == deployed) active = &v;
  }
  domain::Snapshot s;
  s.Target = target;
  s.DeploymentID = deployment_id;
  s.LatestVersionID = w->versions.back().id;
  json::Value settings = json::Value::Object();
  json::Value bindings = json::Value::Array();
  json::Value annotations = json::Value::Object();
  // The settings are the script's (those of the deployed version) even when no traffic flows.
  if (active) {
    if (!w->no_active_version) {
      s.VersionID = active->id;
      s.ActiveVersionCount = w->split_traffic ? 2 : 1;
    }
    s.ReleaseVersion = active->tag;
    if (!active->config.empty()) {
      s.ConfigJSON = Canonical(ParsedOrNull(active->config));
      json::Value b = json::Value::Object();
      b.Set("name", json::Value::String("PLUMTIDE_CONFIG"));
      b.Set("type", json::Value::String("json"));
      b.Set("json", ParsedOrNull(active->config));
      bindings.Push(std::move(b));
    }
    for (const auto& [name, text] : active->vars) {
      json::Value b = json::Value::Object();
      b.Set("name", json::Value::String(name));
      b.Set("type", json::Value::String("plain_text"));
      b.Set("text", json::Value::String(text));
      bindings.Push(std::move(b));
    }
    for (const auto& [name, value] : active->secrets) {
      s.SecretNames.push_back(name);
      json::Value b = json::Value::Object();
      b.Set("name", json::Value::String(name));
      b.Set("type", json::Value::String("secret_text"));
      bindings.Push(std::move(b));
    }
    for (const std::string& raw : active->bindings) bindings.Push(ParsedOrNull(raw));
    if (!active->tag.empty()) annotations.Set("workers/tag", json::Value::String(active->tag));
  }
  if (!w->bucket.empty()) {
    json::Value b = json::Value::Object();
    b.Set("name", json::Value::String("ARTIFACTS"));
    b.Set("type", json::Value::String("r2_bucket"));
    b.Set("bucket_name", json::Value::String(w->bucket));
    bindings.Push(std::move(b));
  }
  settings.Set("annotations", std::move(annotations));
  settings.Set("bindings", std::move(bindings));
  s.SettingsJSON = Canonical(settings);

  // The fingerprint covers what a change is merged against: settings, deployment, traffic,
  // secret names and the newest upload.
  json::Value input = json::Value::Object();
  json::Value traffic = json::Value::Array();
  if (!s.VersionID.empty()) {
    json::Value a = json::Value::Object();
    a.Set("percentage", json::Value::Int(100));
    a.Set("versionId", json::Value::String(s.VersionID));
    traffic.Push(std::move(a));
  }
  json::Value names = json::Value::Array();
  for (const auto& n : s.SecretNames) names.Push(json::Value::String(n));
  input.Set("activeVersions", std::move(traffic));
  input.Set("deploymentId", json::Value::String(s.DeploymentID));
  input.Set("latestVersionId", json::Value::String(s.LatestVersionID));
  input.Set("secretNames", std::move(names));
  input.Set("settings", std::move(settings));
  s.Fingerprint = encoding::Sha256Hex(Canonical(input));
  return s;
}

domain::Snapshot FakeAccount::Peek(const domain::Target& target) const {
  std::lock_guard lock(mu_);
  auto s = SnapshotLocked(target);
  return s ? *s : domain::Snapshot{};
}

Expected<domain::Snapshot> FakeAccount::DoReadSnapshot(const Context& ctx,
                                                     const domain::Target& target) {
  std::lock_guard lock(mu_);
  if (crash_ && crash_->Crashed()) return Fail(kErrCrashed);
  auto rule = Enter(Call::kReadSnapshot);
  if (Error err = ctx.Err()) {
    Record(Call::kReadSnapshot, false, false);
    return Fail(err);
  }
  if (rule && (rule->fault == Fault::kCrashBefore || rule->fault == Fault::kCrashAfter)) {
    crash_->Trip();
    Record(Call::kReadSnapshot, false, false);
    return Fail(kErrCrashed);
  }
  if (rule) {
    Record(Call::kReadSnapshot, false, false);
    return Fail(rule->err);
  }
  auto s = SnapshotLocked(target);
  Record(Call::kReadSnapshot, false, s.has_value());
  return s;
}

Expected<std::string> FakeAccount::DoCreateVersion(const Context& ctx,
                                                 const domain::Snapshot& snapshot,
                                                 const std::string& manifest_json,
                                                 const release::ModuleMap& modules,
                                                 const domain::PublishPlan& plan,
                                                 const deployment::PreservePolicy& policy) {
  (void)modules;
  std::lock_guard lock(mu_);
  if (crash_ && crash_->Crashed()) return Fail(kErrCrashed);
  auto rule = Enter(Call::kCreateVersion);
  auto refuse = [&](Error err) -> Expected<std::string> {
    Record(Call::kCreateVersion, false, false);
    return Fail(std::move(err));
  };
  if (rule && rule->fault == Fault::kCrashBefore) {
    crash_->Trip();
    return refuse(kErrCrashed);
  }
  if (rule && rule->fault == Fault::kBeforeSend) return refuse(rule->err);
  if (text::TrimSpace(policy.OperationID).empty()) {
    return refuse(domain::NewCodedError("NOT_SENT", "an operation id is required for a version upload"));
  }
  FakeWorker* w = Find(snapshot.Target);
  if (!w) return refuse(domain::NewCodedError("NOT_SENT", "could not list versions before upload"));
  const std::string newest = w->versions.back().id;
  if (snapshot.VersionID.empty() || newest != snapshot.VersionID ||
      newest != snapshot.LatestVersionID) {
    return refuse(domain::NewCodedError(
        "LATEST_NOT_BASE",
        "the latest uploaded version changed since the snapshot was read; refresh before publishing"));
  }
  if (Error err = ctx.Err()) return refuse(err);

  const FakeVersion* base = nullptr;
  for (const auto& v : w->versions) {
    if (v.id == snapshot.VersionID) base = &v;
  }
  FakeVersion v;
  v.id = NextID("ver");
  v.message = "PlumTide Bot publish " + policy.OperationID;
  v.tag = ManifestVersion(manifest_json);
  v.config = !plan.ConfigJSON.empty() ? plan.ConfigJSON : snapshot.ConfigJSON;
  v.vars = base->vars;
  for (const auto& [name, text] : plan.Vars) v.vars[name] = text;
  std::set<std::string> edited;
  for (const auto& e : plan.Secrets) {
    if (e.Operation == "replace" || e.Operation == "clear") edited.insert(e.Name);
    if (e.Operation == "replace") v.secrets[e.Name] = e.Value();
  }
  std::set<std::string> inherit(snapshot.SecretNames.begin(), snapshot.SecretNames.end());
  inherit.insert(policy.SecretNames.begin(), policy.SecretNames.end());
  for (const auto& name : inherit) {
    auto it = base->secrets.find(name);
    if (!edited.count(name) && it != base->secrets.end()) v.secrets[name] = it->second;
  }
  w->versions.push_back(v);

  if (rule && rule->fault == Fault::kCrashAfter) {
    crash_->Trip();
    Record(Call::kCreateVersion, true, false);
    return Fail(kErrCrashed);
  }
  if (rule && rule->fault == Fault::kAnswerLost) {
    Record(Call::kCreateVersion, true, false);
    return Fail(rule->err);
  }
  Record(Call::kCreateVersion, true, true);
  if (empty_id_once_) {
    empty_id_once_ = false;
    return std::string();
  }
  return v.id;
}

Expected<domain::Result> FakeAccount::DoActivateVersion(const Context& ctx,
                                                      const domain::Target& target,
                                                      const std::string& version_id) {
  std::lock_guard lock(mu_);
  if (crash_ && crash_->Crashed()) return Fail(kErrCrashed);
  auto rule = Enter(Call::kActivateVersion);
  auto refuse = [&](Error err) -> Expected<domain::Result> {
    Record(Call::kActivateVersion, false, false);
    return Fail(std::move(err));
  };
  if (rule && rule->fault == Fault::kCrashBefore) {
    crash_->Trip();
    return refuse(kErrCrashed);
  }
  if (rule && rule->fault == Fault::kBeforeSend) return refuse(rule->err);
  if (Error err = ctx.Err()) return refuse(err);
  FakeWorker* w = Find(target);
  bool exists = w && std::any_of(w->versions.begin(), w->versions.end(),
                                 [&](const FakeVersion& v) { return v.id == version_id; });
  if (!exists) return refuse(NewError(fmt::format("fake account: version {} does not exist", version_id)));
  std::string id = NextID("dep");
  w->deployments.emplace_back(id, version_id);
  w->no_active_version = false;
  if (rule && rule->fault == Fault::kCrashAfter) {
    crash_->Trip();
    Record(Call::kActivateVersion, true, false);
    return Fail(kErrCrashed);
  }
  if (rule && rule->fault == Fault::kAnswerLost) {
    Record(Call::kActivateVersion, true, false);
    return Fail(rule->err);
  }
  Record(Call::kActivateVersion, true, true);
  domain::Result r;
  r.DeploymentID = id;
  r.VersionID = version_id;
  r.State = "active";
  return r;
}

Expected<deployment::VersionMatch> FakeAccount::DoFindVersionByOperation(
    const Context& ctx, const domain::Target& target, const std::string& operation_id) {
  std::lock_guard lock(mu_);
  if (crash_ && crash_->Crashed()) return Fail(kErrCrashed);
  auto rule = Enter(Call::kFindVersion);
  if (rule && (rule->fault == Fault::kCrashBefore || rule->fault == Fault::kCrashAfter)) {
    crash_->Trip();
    Record(Call::kFindVersion, false, false);
    return Fail(kErrCrashed);
  }
  if (rule) {
    Record(Call::kFindVersion, false, false);
    return Fail(rule->err);
  }
  if (Error err = ctx.Err()) {
    Record(Call::kFindVersion, false, false);
    return Fail(err);
  }
  Record(Call::kFindVersion, false, true);
  deployment::VersionMatch match;
  const FakeWorker* w = Find(target);
  if (!w) return match;
  const std::string wanted = "PlumTide Bot publish " + operation_id;
  int seen = 0;
  for (auto it = w->versions.rbegin(); it != w->versions.rend() && seen < 20; ++it, ++seen) {
    if (it->message == wanted) {
      match.VersionID = it->id;
      match.Newest = seen == 0;
      match.Found = true;
      break;
    }
  }
  return match;
}

Expected<domain::Snapshot> FakeAccount::ReadSnapshot(const Context& ctx,
                                                     const domain::Target& target) {
  auto r = DoReadSnapshot(ctx, target);
  RunHooks(Call::kReadSnapshot);
  return r;
}

Expected<std::string> FakeAccount::CreateVersion(const Context& ctx,
                                                 const domain::Snapshot& snapshot,
                                                 const std::string& manifest_json,
                                                 const release::ModuleMap& modules,
                                                 const domain::PublishPlan& plan,
                                                 const deployment::PreservePolicy& policy) {
  auto r = DoCreateVersion(ctx, snapshot, manifest_json, modules, plan, policy);
  RunHooks(Call::kCreateVersion);
  return r;
}

Expected<domain::Result> FakeAccount::ActivateVersion(const Context& ctx,
                                                      const domain::Target& target,
                                                      const std::string& version_id) {
  auto r = DoActivateVersion(ctx, target, version_id);
  RunHooks(Call::kActivateVersion);
  return r;
}

Expected<deployment::VersionMatch> FakeAccount::FindVersionByOperation(
    const Context& ctx, const domain::Target& target, const std::string& operation_id) {
  auto r = DoFindVersionByOperation(ctx, target, operation_id);
  RunHooks(Call::kFindVersion);
  return r;
}

}  // namespace plumtide::fakeaccount
