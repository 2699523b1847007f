#include "app/config_ops.h"

#include <algorithm>
#include <set>

#include "app/errors.h"
#include "app/helpers.h"
#include "base/json.h"
#include "base/text.h"
#include "cloudflare/plain_vars.h"

namespace plumtide::app {

namespace {

using text::ToLowerASCII;
using text::TrimSpace;

Error UnsupportedSchema() { return Coded("UNSUPPORTED_SCHEMA", "PLUMTIDE_CONFIG 不是有效的 JSON"); }

// A member of an object, absent when missing or null.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.FindFold(name);
  return v && !v->is_null() ? v : nullptr;
}

// The parts of the configuration document the page shows.
struct LiveConfig {
  std::vector<int64_t> owners;
  std::optional<ModelDTO> butler, task;
  std::vector<CustomProviderDTO> providers;
  json::Value mcp = json::Value::Array();
};

Status ReadRoleModel(const json::Value& models, std::string_view role, std::optional<ModelDTO>& out) {
  const json::Value* v = Member(models, role);
  if (!v) return Ok();
  ModelDTO model;
  if (auto st = Read(*v, model); !st) return st;
  // Only a complete model is shown.
  if (!model.provider.empty() && !model.id.empty()) out = std::move(model);
  return Ok();
}

Expected<LiveConfig> ReadLiveConfig(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return Fail(UnsupportedSchema());
  LiveConfig out;
  if (const json::Value* owner = Member(*doc, "owner")) {
    if (!owner->is_object()) return Fail(UnsupportedSchema());
    if (const json::Value* ids = Member(*owner, "telegramUserIds")) {
      if (!ids->is_array()) return Fail(UnsupportedSchema());
      for (const json::Member& m : ids->members()) {
        std::optional<int64_t> id = m.value.is_number() ? json::LiteralToInt64(m.value.text()) : std::nullopt;
        if (!id) return Fail(UnsupportedSchema());
        out.owners.push_back(*id);
      }
    }
  }
  if (const json::Value* models = Member(*doc, "models")) {
    if (!models->is_object()) return Fail(UnsupportedSchema());
    if (!ReadRoleModel(*models, "butler", out.butler) || !ReadRoleModel(*models, "task", out.task)) {
      return Fail(UnsupportedSchema());
    }
    if (const json::Value* providers = Member(*models, "customProviders")) {
      if (!providers->is_array()) return Fail(UnsupportedSchema());
      for (const json::Member& m : providers->members()) {
        CustomProviderDTO p;
        if (!Read(m.value, p)) return Fail(UnsupportedSchema());
        // An endpoint the page could not show or publish back: one that lacks a member it needs.
        if (p.id.empty() || p.api.empty() || p.baseUrl.empty() || !p.models) return Fail(UnsupportedSchema());
        out.providers.push_back(std::move(p));
      }
    }
  }
  // The parsed value carries no surrounding white space; null and absent read as no servers.
  if (const json::Value* mcp = Member(*doc, "mcpServers")) out.mcp = *mcp;
  return out;
}

Error InvalidSecretEdit(std::string_view message) { return Coded("INVALID_SECRET_EDIT", message); }

}  // namespace

Expected<std::string> ModelInput(const std::string& provider, const std::string& id) {
  if (provider.empty() || id.empty()) {
    return Fail(Coded("INVALID_REQUEST", "both role models require a provider and an id"));
  }
  json::Writer w;
  w.BeginObject().Key("id").String(id).Key("provider").String(provider).EndObject();
  return w.Finish();
}

Expected<std::optional<std::string>> OptionalModelInput(const std::optional<ModelDTO>& model) {
  if (!model) return std::optional<std::string>();
  auto raw = ModelInput(model->provider, model->id);
  if (!raw) return std::unexpected(raw.error());
  return std::optional<std::string>(std::move(*raw));
}

std::vector<SecretNameDTO> SecretStatuses(const domain::Snapshot& snapshot, ReleaseSource* release) {
  const std::set<std::string> live(snapshot.SecretNames.begin(), snapshot.SecretNames.end());
  std::set<std::string> names(live);
  if (release) {
    for (const std::string& name : release->Manifest().ResourceTemplate.SecretNames) names.insert(name);
  }
  names.erase("ADMIN_TOKEN");  // managed by the application itself
  std::vector<SecretNameDTO> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back({name, live.contains(name)});
  return out;
}

Expected<ConfigDTO> ConfigFromSnapshot(const domain::Target& target, const domain::Snapshot& snapshot,
                                       ReleaseSource* release) {
  ConfigDTO dto;
  dto.accountId = target.AccountID;
  dto.workerName = target.ScriptName;
  dto.fingerprint = snapshot.Fingerprint;
  dto.releaseVersion = snapshot.ReleaseVersion;
  dto.activeVersionCount = snapshot.ActiveVersionCount;
  dto.configPresent = !snapshot.ConfigJSON.empty();
  dto.activeChannel = cloudflare::ReadPlainVar(snapshot.SettingsJSON, "ACTIVE_CHANNEL");
  dto.ownerUserIds.emplace();
  dto.customProviders.emplace();
  dto.mcpServers = json::Value::Array();
  dto.secrets = SecretStatuses(snapshot, release);
  if (snapshot.ConfigJSON.empty()) return dto;
  auto live = ReadLiveConfig(snapshot.ConfigJSON);
  if (!live) return std::unexpected(live.error());
  dto.ownerUserIds = std::move(live->owners);
  dto.butlerModel = std::move(live->butler);
  dto.taskModel = std::move(live->task);
  dto.customProviders = std::move(live->providers);
  dto.mcpServers = std::move(live->mcp);
  return dto;
}

Expected<domain::Change> ChangeFromEdit(const Context& ctx, SnapshotReader* snapshots,
                                        const domain::Target& target, const ConfigEditDTO& edit) {
  std::string base(TrimSpace(edit.baseFingerprint.value_or("")));
  if (!snapshots) return Fail(ErrServiceUnavailable());
  auto snapshot = snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Without a base the edit conflicts only with a change made between this read and the
  // publish service's own.
  if (base.empty()) base = snapshot->Fingerprint;

  domain::Change change;
  change.BaseFingerprint = std::move(base);
  domain::EditablePatch& patch = change.Patch;
  if (edit.ownerUserIds) patch.TelegramUserIDs = *edit.ownerUserIds;
  // A role sent without its provider or model would change nothing: refused before any preview.
  for (const auto& [model, role] : {std::pair{&edit.butlerModel, "管家"}, std::pair{&edit.taskModel, "任务"}}) {
    if (*model && (TrimSpace((*model)->provider).empty() || TrimSpace((*model)->id).empty())) {
      return Fail(Coded("MODELS_REQUIRED", fmt::format("{}模型还没有选择，请先选择模型", role)));
    }
  }
  auto butler = OptionalModelInput(edit.butlerModel);
  if (!butler) return std::unexpected(butler.error());
  patch.ButlerModel = std::move(*butler);
  auto task = OptionalModelInput(edit.taskModel);
  if (!task) return std::unexpected(task.error());
  patch.TaskModel = std::move(*task);
  if (edit.customProviders) {
    auto raw = ToJSON(*edit.customProviders);
    if (!raw) return Fail(Wrap("app: encode custom providers", raw.error()));
    patch.CustomProviders = std::move(*raw);
  }
  if (edit.mcpServers) patch.McpServers = json::WriteCompact(*edit.mcpServers);

  std::set<std::string, std::less<>> named;
  for (const SecretEditDTO& s : edit.secrets.value_or(std::vector<SecretEditDTO>{})) {
    if (TrimSpace(s.name) == "ADMIN_TOKEN") {
      return Fail(InvalidSecretEdit("ADMIN_TOKEN 由客户端自动管理，不能手动修改"));
    }
    std::string_view op = TrimSpace(s.operation);
    if (op != "keep" && op != "replace" && op != "clear") {
      return Fail(InvalidSecretEdit("secret 操作必须是 keep、replace 或 clear"));
    }
    change.Secrets.push_back(domain::NewSecretEdit(s.name, std::string(op), s.value));
    named.insert(s.name);
  }
  for (std::string_view legacy : kLegacyModelSecretNames) {
    const auto& live = snapshot->SecretNames;
    if (std::find(live.begin(), live.end(), legacy) != live.end() && !named.contains(legacy)) {
      change.Secrets.push_back(domain::NewSecretEdit(std::string(legacy), "clear"));
    }
  }
  change.AllowReleaseChange = false;
  return change;
}

std::vector<std::string> SecretInputValues(const ConfigEditDTO& edit) {
  std::vector<std::string> out;
  if (!edit.secrets) return out;
  for (const SecretEditDTO& s : *edit.secrets) {
    if (!s.value.empty()) out.push_back(s.value);
  }
  return out;
}

std::vector<StepDTO> StepDTOs(const std::vector<domain::Step>& steps) {
  std::vector<StepDTO> out;
  out.reserve(steps.size());
  for (const domain::Step& s : steps) out.push_back({s.ID, s.State, s.Message, s.Evidence});
  return out;
}

std::optional<StepDTO> ReleaseVersionStep(const Context& ctx, SnapshotReader* snapshots, ReleaseSource* release,
                                          const domain::Target& target) {
  if (!snapshots || !release) return std::nullopt;
  auto snapshot = snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return std::nullopt;
  auto or_unknown = [](std::string v) { return v.empty() ? std::string("未知") : v; };
  return StepDTO{"release", "info",
                 fmt::format("云端版本 {}；客户端版本 {}", or_unknown(snapshot->ReleaseVersion),
                             or_unknown(release->Version())),
                 snapshot->VersionID};
}

bool ConfigReady(const ConfigDTO& config) {
  if (!config.ownerUserIds || config.ownerUserIds->empty() || !config.butlerModel || !config.taskModel) {
    return false;
  }
  std::string channel = ToLowerASCII(TrimSpace(config.activeChannel));
  std::string_view secret;
  if (channel == "telegram") {
    secret = "TELEGRAM_BOT_TOKEN";
  } else if (channel == "wechat") {
    secret = "WECHAT_CREDENTIALS";
  } else {
    return false;
  }
  for (const SecretNameDTO& s : config.secrets.value_or(std::vector<SecretNameDTO>{})) {
    if (s.name == secret) return s.configured;
  }
  return false;
}

}  // namespace plumtide::app
