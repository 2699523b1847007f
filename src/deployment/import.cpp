// Import: the inspection of a live Worker and the publish that adopts it. Nothing here writes
// before the publish service's Apply; every refusal leaves the journal untouched.
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_pointer.h"
#include "base/text.h"
#include "deployment/bindings.h"
#include "deployment/lifecycle.h"
#include "deployment/operation.h"
#include "deployment/scanner.h"

namespace plumtide::deployment {

namespace {

constexpr std::string_view kUnknownVersion = "无法读取当前发布版本；升级前需要确认版本。";
constexpr std::string_view kInlineCredentials =
    "现有 PLUMTIDE_CONFIG 中含有明文凭据。确认迁移时请为每个条目输入值；值只会写入 Cloudflare secrets，不会写入普通变量或日志。";
constexpr std::string_view kRotate = "请轮换已迁移的凭据 {}；旧版本仍保留明文。";
constexpr std::string_view kAuthorizationValue = "Authorization 需要填写完整值（包括 `Bearer ` 前缀）。";
constexpr std::string_view kLegacySource = "旧版本把 owner 和模型写在源码里，客户端不会执行或解析 Worker 代码；请重新填写 owner 与模型。";
constexpr std::string_view kLegacyMcp = "MCP 服务器将从未配置开始；已存在的 secrets 会被保留。";
constexpr std::string_view kPlaintextCode = "PLAINTEXT_SECRET_DETECTED";


LifecycleOutcome NeedsInput(Error err) {
  domain::Result r;
  r.State = "needs_input";
  return {r, std::move(err)};
}

// The owner and model flags of a configuration document.
void configFlags(std::string_view config_json, ImportPreview& p) {
  auto doc = json::Parse(config_json);
  if (!doc || !doc->is_object()) return;
  if (const json::Value* owner = doc->Find("owner"); owner && owner->is_object()) {
    const json::Value* ids = owner->Find("telegramUserIds");
    p.OwnerConfigured = ids && ids->is_array() && ids->size() > 0;
  }
  if (const json::Value* models = doc->Find("models"); models && models->is_object()) {
    const json::Value* butler = models->Find("butler");
    const json::Value* task = models->Find("task");
    p.ModelsConfigured = butler && butler->is_object() && task && task->is_object();
  }
}

// The last segment of a JSON Pointer, unescaped; empty without a "/".
std::string LastSegment(std::string_view pointer) {
  if (pointer.find('/') == std::string_view::npos) return "";
  return json::PointerSegments(pointer).back();
}

}  // namespace

ImportInspection Lifecycle::InspectImport(const Context& ctx, const domain::Target& target) {
  if (pkg_.ManifestJSON().empty()) return {{}, releaseUnavailable()};
  auto snapshot = api_->ReadSnapshot(ctx, target);
  if (!snapshot) return {{}, sanitizeError(snapshot.error(), {})};
  const release::ResourceTemplate& tmpl = pkg_.Manifest().ResourceTemplate;
  auto bindings = inspectUpgradeBindings(snapshot->SettingsJSON, tmpl);
  if (!bindings) return {{}, bindings.error()};

  ImportPreview p;
  p.Target = target;
  p.ReleaseVersion = snapshot->ReleaseVersion;
  p.ActiveVersionCount = snapshot->ActiveVersionCount;
  p.BaseFingerprint = snapshot->Fingerprint;
  p.ConfigPresent = bindings->HasConfigBinding;
  p.ActiveChannel = bindings->ActiveChannel;
  p.SecretNames = snapshot->SecretNames;
  p.PreserveSecretNames = snapshot->SecretNames;
  if (p.ReleaseVersion.empty()) p.Warnings.emplace_back(kUnknownVersion);

  if (!p.ConfigPresent || snapshot->ConfigJSON.empty()) {
    p.Legacy = true;
    p.RequiredInputs = {"owner", "models"};
    p.Warnings.emplace_back(kLegacySource);
    p.Warnings.emplace_back(kLegacyMcp);
    return {std::move(p), Error()};
  }
  configFlags(snapshot->ConfigJSON, p);
  if (!p.OwnerConfigured) p.RequiredInputs.emplace_back("owner");
  if (!p.ModelsConfigured) p.RequiredInputs.emplace_back("models");
  PlaintextScan scan = scanPlaintextSecrets(snapshot->ConfigJSON, snapshot->SecretNames, tmpl);
  p.Warnings.insert(p.Warnings.end(), scan.Warnings.begin(), scan.Warnings.end());
  if (scan.Migrations.empty()) return {std::move(p), Error()};

  p.PlaintextSecrets = std::move(scan.Migrations);
  p.RequiredInputs.emplace_back("migratedSecrets");
  p.Warnings.emplace_back(kInlineCredentials);
  bool authorization = false;
  for (const SecretMigration& m : p.PlaintextSecrets) {
    p.Warnings.push_back(fmt::format(fmt::runtime(kRotate), m.SecretName));
    authorization = authorization || text::ToLowerASCII(LastSegment(m.Path)) == "authorization";
  }
  if (authorization) p.Warnings.emplace_back(kAuthorizationValue);
  return {std::move(p), codedError(std::string(kPlaintextCode),
                                   "existing configuration contains inline credentials; provide values for the "
                                   "listed secrets before publishing")};
}

LifecycleOutcome Lifecycle::ConfirmImport(const Context& ctx, const domain::Target& target,
                                          const ImportConfirmation& confirmation) {
  if (pkg_.ManifestJSON().empty()) return {{}, releaseUnavailable()};
  ImportInspection inspected = InspectImport(ctx, target);
  if (inspected.Err && errCodeOrDefault(inspected.Err, "") != kPlaintextCode) return {{}, inspected.Err};
  const ImportPreview& preview = inspected.Preview;

  auto migration = liveMigrationState(ctx, *api_, target, pkg_);
  if (!migration) return {{}, migration.error()};
  if (!migration->Pending.empty()) return NeedsInput(codedError("UPGRADE_REQUIRED_FIRST", "先导入当前版本再升级"));

  if (preview.Legacy) {
    if (!confirmation.TelegramUserIDs) {
      return NeedsInput(codedError("OWNER_REQUIRED", "legacy deployments require an owner list, which may be empty"));
    }
    if (!confirmation.ButlerModel || confirmation.ButlerModel->empty() || !confirmation.TaskModel ||
        confirmation.TaskModel->empty()) {
      return NeedsInput(codedError("MODELS_REQUIRED", "legacy deployments require both role models"));
    }
  }

  domain::Change change;
  std::vector<std::string> values;
  for (const SecretMigration& m : preview.PlaintextSecrets) {
    auto it = confirmation.SecretValues.find(m.SecretName);
    if (it == confirmation.SecretValues.end() || it->second.empty()) {
      return NeedsInput(codedError(std::string(kPlaintextCode),
                                   fmt::format("a value is required for migrated secret {}", text::Quote(m.SecretName))));
    }
    values.push_back(it->second);
    change.Secrets.push_back(domain::NewSecretEdit(m.SecretName, "replace", it->second));
    change.References.push_back(domain::ConfigReference{m.Path, m.Reference});
  }
  change.BaseFingerprint = confirmation.BaseFingerprint.empty() ? preview.BaseFingerprint : confirmation.BaseFingerprint;
  change.Patch.TelegramUserIDs = confirmation.TelegramUserIDs;
  change.Patch.ButlerModel = confirmation.ButlerModel;
  change.Patch.TaskModel = confirmation.TaskModel;
  change.AllowReleaseChange = true;
  change.Label = "导入配置";

  auto publish = NewServiceWithLocker(api_, journal_, creds_, BundleOf(pkg_), clock_, locker_);
  PublishOutcome out = publish->Apply(ctx, target, change);
  if (out.Err) out.Err = sanitizeError(out.Err, values);
  return out;
}

}  // namespace plumtide::deployment
