#include "app/dto.h"

#include "base/text.h"

namespace plumtide::app {

namespace {

// Members written only when they hold something.
void OptString(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}
void OptBool(json::Writer& w, std::string_view key, bool b) {
  if (b) w.Key(key).Bool(true);
}
void OptInt(json::Writer& w, std::string_view key, int64_t n) {
  if (n != 0) w.Key(key).Int(n);
}
template <class T>
void OptList(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) {
    w.Key(key);
    Write(w, list);
  }
}
void IntList(json::Writer& w, const std::optional<std::vector<int64_t>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int64_t n : *list) w.Int(n);
  w.EndArray();
}
template <class T>
void Member(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Write(w, v);
}

Status Wrong(std::string_view member, std::string_view want, const json::Value& got) {
  return Fail(fmt::format("json: cannot read {} into {} {}", json::KindName(got.kind()), member, want));
}

// The member's value when present and not null.
const json::Value* Present(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.FindFold(name);
  return v && !v->is_null() ? v : nullptr;
}

Status ReadIntList(const json::Value& obj, std::string_view name, std::optional<std::vector<int64_t>>& out) {
  const json::Value* v = Present(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Wrong(name, "(a list of integers)", *v);
  std::vector<int64_t> list;
  for (const json::Member& m : v->members()) {
    std::optional<int64_t> n;
    if (m.value.is_number()) n = json::LiteralToInt64(m.value.text());
    if (!n) return Fail(fmt::format("json: {} must hold whole numbers in the 64-bit range", name));
    list.push_back(*n);
  }
  out = std::move(list);
  return Ok();
}

template <class T>
Status ReadRecord(const json::Value& obj, std::string_view name, std::optional<T>& out) {
  const json::Value* v = Present(obj, name);
  if (!v) return Ok();
  T rec;
  if (auto st = Read(*v, rec); !st) return Fail(Wrap(name, st.error()));
  out = std::move(rec);
  return Ok();
}

template <class T>
Status ReadList(const json::Value& obj, std::string_view name, std::optional<std::vector<T>>& out) {
  const json::Value* v = Present(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Wrong(name, "(a list)", *v);
  std::vector<T> list;
  for (const json::Member& m : v->members()) {
    T rec;
    if (auto st = Read(m.value, rec); !st) return Fail(Wrap(name, st.error()));
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return Ok();
}

template <class T>
Status ReadList(const json::Value& obj, std::string_view name, std::vector<T>& out) {
  std::optional<std::vector<T>> list;
  if (auto st = ReadList(obj, name, list); !st) return st;
  if (list) out = std::move(*list);
  return Ok();
}

Status ReadOptString(const json::Value& obj, std::string_view name, std::optional<std::string>& out) {
  const json::Value* v = Present(obj, name);
  if (!v) return Ok();
  std::string s;
  if (auto st = json::ReadField(obj, name, s); !st) return st;
  out = std::move(s);
  return Ok();
}

// Runs each reader in turn; the first failure wins.
template <class... F>
Status All(F&&... steps) {
  Status st = Ok();
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

#define FIELD(name, out) [&] { return json::ReadField(v, name, out); }

std::string ValueSuffix(const std::string& value) { return value.empty() ? "" : " value=<redacted>"; }

}  // namespace

// --- text and log forms of the records that carry secrets --------------------------------------

std::string ToString(const SecretEditDTO& e) {
  return fmt::format("SecretEditDTO{{name={} operation={}{}}}", text::Quote(e.name),
                     text::Quote(e.operation), ValueSuffix(e.value));
}

log::Attr LogAttr(std::string key, const SecretEditDTO& e) {
  log::Attrs group{log::Attr::Str("name", e.name), log::Attr::Str("operation", e.operation)};
  if (!e.value.empty()) group.push_back(log::Attr::Str("value", "<redacted>"));
  return log::Attr::Group(std::move(key), std::move(group));
}

std::string ToString(const ImportSecretDTO& s) {
  return fmt::format("ImportSecretDTO{{name={}{}}}", text::Quote(s.name), ValueSuffix(s.value));
}

log::Attr LogAttr(std::string key, const ImportSecretDTO& s) {
  log::Attrs group{log::Attr::Str("name", s.name)};
  if (!s.value.empty()) group.push_back(log::Attr::Str("value", "<redacted>"));
  return log::Attr::Group(std::move(key), std::move(group));
}

// --- writers ---------------------------------------------------------------------------------

void Write(json::Writer& w, const AccountDTO& v) {
  w.BeginObject().Key("id").String(v.id).Key("name").String(v.name).EndObject();
}

void Write(json::Writer& w, const ConnectionDTO& v) {
  w.BeginObject().Key("state").String(v.state);
  OptString(w, "accountId", v.accountId);
  OptString(w, "accountName", v.accountName);
  w.EndObject();
}

void Write(json::Writer& w, const StepDTO& v) {
  w.BeginObject().Key("id").String(v.id).Key("state").String(v.state).Key("message").String(v.message);
  OptString(w, "evidence", v.evidence);
  w.EndObject();
}

void Write(json::Writer& w, const OperationDTO& v) {
  w.BeginObject().Key("operationId").String(v.operationId);
  OptString(w, "kind", v.kind);
  w.Key("accountId").String(v.accountId).Key("workerName").String(v.workerName).Key("state").String(v.state);
  OptString(w, "releaseVersion", v.releaseVersion);
  OptString(w, "activeChannel", v.activeChannel);
  OptList(w, "steps", v.steps);
  OptString(w, "createdAt", v.createdAt);
  OptString(w, "updatedAt", v.updatedAt);
  w.EndObject();
}

void Write(json::Writer& w, const BootStateDTO& v) {
  w.BeginObject();
  Member(w, "connection", v.connection);
  w.Key("targetSelected").Bool(v.targetSelected).Key("targetMismatch").Bool(v.targetMismatch);
  w.Key("targetName").String(v.targetName);
  Member(w, "pending", v.pending);
  w.EndObject();
}

void Write(json::Writer& w, const CloudflareLoginDTO& v) {
  w.BeginObject().Key("operationId").String(v.operationId).Key("state").String(v.state);
  OptList(w, "accounts", v.accounts);
  OptString(w, "code", v.code);
  w.EndObject();
}

void Write(json::Writer& w, const LoginStatusDTO& v) {
  w.BeginObject().Key("operationId").String(v.operationId).Key("state").String(v.state);
  OptString(w, "qrContent", v.qrContent);
  OptString(w, "message", v.message);
  OptString(w, "code", v.code);
  w.EndObject();
}

void Write(json::Writer& w, const WorkerDTO& v) {
  w.BeginObject().Key("name").String(v.name);
  OptString(w, "modifiedOn", v.modifiedOn);
  OptString(w, "migrationTag", v.migrationTag);
  w.EndObject();
}

void Write(json::Writer& w, const ResultDTO& v) {
  w.BeginObject().Key("operationId").String(v.operationId);
  OptString(w, "deploymentId", v.deploymentId);
  OptString(w, "versionId", v.versionId);
  w.Key("state").String(v.state);
  OptString(w, "workerName", v.workerName);
  OptString(w, "releaseVersion", v.releaseVersion);
  OptString(w, "publicBaseUrl", v.publicBaseUrl);
  OptString(w, "activeChannel", v.activeChannel);
  OptList(w, "steps", v.steps);
  OptList(w, "warnings", v.warnings);
  w.EndObject();
}

void Write(json::Writer& w, const EntryResultDTO& v) {
  w.BeginObject();
  OptString(w, "operationId", v.operationId);
  OptString(w, "deploymentId", v.deploymentId);
  OptString(w, "versionId", v.versionId);
  OptString(w, "state", v.state);
  w.Key("channel").String(v.channel).Key("configured").Bool(v.configured);
  OptString(w, "warning", v.warning);
  w.EndObject();
}

void Write(json::Writer& w, const ModelDTO& v) {
  w.BeginObject().Key("provider").String(v.provider).Key("id").String(v.id).EndObject();
}

void Write(json::Writer& w, const CustomModelDTO& v) {
  w.BeginObject().Key("id").String(v.id);
  OptInt(w, "contextWindow", v.contextWindow);
  OptInt(w, "maxTokens", v.maxTokens);
  w.EndObject();
}

void Write(json::Writer& w, const CustomProviderDTO& v) {
  w.BeginObject().Key("id").String(v.id);
  OptString(w, "name", v.name);
  w.Key("api").String(v.api).Key("baseUrl").String(v.baseUrl);
  Member(w, "models", v.models);
  w.EndObject();
}

void Write(json::Writer& w, const SecretNameDTO& v) {
  w.BeginObject().Key("name").String(v.name).Key("configured").Bool(v.configured).EndObject();
}

void Write(json::Writer& w, const ConfigDTO& v) {
  w.BeginObject().Key("accountId").String(v.accountId).Key("workerName").String(v.workerName);
  w.Key("fingerprint").String(v.fingerprint);
  OptString(w, "releaseVersion", v.releaseVersion);
  w.Key("activeVersionCount").Int(v.activeVersionCount).Key("configPresent").Bool(v.configPresent);
  OptString(w, "activeChannel", v.activeChannel);
  w.Key("ownerUserIds");
  IntList(w, v.ownerUserIds);
  Member(w, "butlerModel", v.butlerModel);
  Member(w, "taskModel", v.taskModel);
  Member(w, "customProviders", v.customProviders);
  Member(w, "mcpServers", v.mcpServers);
  Member(w, "secrets", v.secrets);
  w.EndObject();
}

void Write(json::Writer& w, const StatusItemDTO& v) {
  w.BeginObject().Key("kind").String(v.kind).Key("state").String(v.state);
  OptString(w, "source", v.source);
  w.Key("observedAt").String(v.observedAt).Key("detail").String(v.detail);
  w.EndObject();
}

void Write(json::Writer& w, const CachedConfigDTO& v) {
  w.BeginObject();
  Member(w, "data", v.data);
  w.Key("savedAt").String(v.savedAt).EndObject();
}

void Write(json::Writer& w, const CachedStatusDTO& v) {
  w.BeginObject();
  Member(w, "data", v.data);
  w.Key("savedAt").String(v.savedAt).EndObject();
}

void Write(json::Writer& w, const SecretEditDTO& v) {
  w.BeginObject().Key("name").String(v.name).Key("operation").String(v.operation).EndObject();
}

void Write(json::Writer& w, const ImportSecretDTO& v) {
  w.BeginObject().Key("name").String(v.name).EndObject();
}

void Write(json::Writer& w, const ConfigEditDTO& v) {
  w.BeginObject();
  if (v.baseFingerprint && !v.baseFingerprint->empty()) w.Key("baseFingerprint").String(*v.baseFingerprint);
  if (v.ownerUserIds) {
    w.Key("ownerUserIds");
    IntList(w, v.ownerUserIds);
  }
  if (v.butlerModel) Member(w, "butlerModel", *v.butlerModel);
  if (v.taskModel) Member(w, "taskModel", *v.taskModel);
  if (v.customProviders) Member(w, "customProviders", *v.customProviders);
  if (v.mcpServers) Member(w, "mcpServers", *v.mcpServers);
  if (v.secrets) Member(w, "secrets", *v.secrets);
  w.EndObject();
}

void Write(json::Writer& w, const InstallInputDTO& v) {
  w.BeginObject().Key("accountId").String(v.accountId).Key("workerName").String(v.workerName);
  w.Key("bucketName").String(v.bucketName).Key("telegramUserIds");
  IntList(w, v.telegramUserIds);
  Member(w, "butlerModel", v.butlerModel);
  Member(w, "taskModel", v.taskModel);
  w.Key("activeChannel").String(v.activeChannel).EndObject();
}

void Write(json::Writer& w, const ImportInputDTO& v) {
  w.BeginObject();
  if (v.baseFingerprint && !v.baseFingerprint->empty()) w.Key("baseFingerprint").String(*v.baseFingerprint);
  if (v.telegramUserIds) {
    w.Key("telegramUserIds");
    IntList(w, v.telegramUserIds);
  }
  if (v.butlerModel) Member(w, "butlerModel", *v.butlerModel);
  if (v.taskModel) Member(w, "taskModel", *v.taskModel);
  if (v.secrets) Member(w, "secrets", *v.secrets);
  w.EndObject();
}

void Write(json::Writer& w, const PlaintextSecretDTO& v) {
  w.BeginObject().Key("field").String(v.field).Key("secretName").String(v.secretName);
  w.Key("reference").String(v.reference).EndObject();
}

void Write(json::Writer& w, const ImportPreviewDTO& v) {
  w.BeginObject().Key("accountId").String(v.accountId).Key("workerName").String(v.workerName);
  OptString(w, "releaseVersion", v.releaseVersion);
  w.Key("legacy").Bool(v.legacy).Key("configPresent").Bool(v.configPresent);
  w.Key("ownerConfigured").Bool(v.ownerConfigured).Key("modelsConfigured").Bool(v.modelsConfigured);
  OptString(w, "activeChannel", v.activeChannel);
  w.Key("secretNames").OptionalStringList(v.secretNames);
  w.Key("preserveSecretNames").OptionalStringList(v.preserveSecretNames);
  OptList(w, "plaintextSecrets", v.plaintextSecrets);
  OptList(w, "requiredInputs", v.requiredInputs);
  OptList(w, "warnings", v.warnings);
  w.EndObject();
}

void Write(json::Writer& w, const UpgradeDTO& v) {
  w.BeginObject().Key("available").Bool(v.available);
  OptString(w, "currentVersion", v.currentVersion);
  OptString(w, "availableVersion", v.availableVersion);
  OptString(w, "reason", v.reason);
  OptList(w, "modelKeysMissing", v.modelKeysMissing);
  w.EndObject();
}

void Write(json::Writer& w, const ModelEntryDTO& v) {
  w.BeginObject().Key("id").String(v.id).Key("name").String(v.name);
  OptList(w, "input", v.input);
  w.EndObject();
}

void Write(json::Writer& w, const ModelProviderDTO& v) {
  w.BeginObject().Key("id").String(v.id).Key("name").String(v.name);
  OptBool(w, "keyless", v.keyless);
  Member(w, "models", v.models);
  w.EndObject();
}

void Write(json::Writer& w, const ModelCatalogDTO& v) {
  w.BeginObject();
  Member(w, "providers", v.providers);
  w.EndObject();
}

void Write(json::Writer& w, const McpFieldDTO& v) {
  w.BeginObject().Key("key").String(v.key).Key("label").String(v.label).Key("help").String(v.help);
  w.Key("helpUrl").String(v.helpUrl).EndObject();
}

void Write(json::Writer& w, const McpCatalogEntryDTO& v) {
  w.BeginObject().Key("id").String(v.id).Key("name").String(v.name).Key("category").String(v.category);
  w.Key("description").String(v.description).Key("oauth").Bool(v.oauth);
  Member(w, "fields", v.fields);
  w.EndObject();
}

void Write(json::Writer& w, const McpHeaderInput& v) {
  // A header's value is written only when it is not a secret.
  w.BeginObject().Key("name").String(v.name);
  if (!v.secret) OptString(w, "value", v.value);
  w.Key("secret").Bool(v.secret).EndObject();
}

void Write(json::Writer& w, const McpCustomInput& v) {
  w.BeginObject().Key("url").String(v.url).Key("oauth").Bool(v.oauth);
  OptList(w, "headers", v.headers);
  w.EndObject();
}

void Write(json::Writer& w, const McpAddInput& v) {
  // Field values may be secrets: only their keys are written.
  w.BeginObject().Key("catalogId").String(v.catalogId).Key("name").String(v.name);
  if (!v.values.empty()) {
    std::map<std::string, std::string> keys;
    for (const auto& [k, _] : v.values) keys[k] = "<redacted>";
    w.Key("values").StringMap(keys);
  }
  if (v.custom) Member(w, "custom", *v.custom);
  w.EndObject();
}

void Write(json::Writer& w, const McpAuthDTO& v) {
  w.BeginObject().Key("name").String(v.name).Key("state").String(v.state).EndObject();
}

void Write(json::Writer& w, const McpToolDTO& v) {
  w.BeginObject().Key("name").String(v.name).Key("description").String(v.description);
  w.Key("mode").String(v.mode).EndObject();
}

void Write(json::Writer& w, const McpProbeDTO& v) {
  w.BeginObject().Key("ok").Bool(v.ok);
  OptString(w, "reason", v.reason);
  OptString(w, "auth", v.auth);
  Member(w, "tools", v.tools);
  w.EndObject();
}

void Write(json::Writer& w, const BackupFileDTO& v) {
  w.BeginObject().Key("path").String(v.path).Key("name").String(v.name);
  w.Key("modifiedAt").String(v.modifiedAt).Key("bytes").Int(v.bytes).EndObject();
}

void Write(json::Writer& w, const BackupSummaryDTO& v) {
  w.BeginObject().Key("path").String(v.path).Key("exportedAt").String(v.exportedAt);
  w.Key("release").String(v.release).Key("rows").Int(v.rows).Key("tasks").Int(v.tasks);
  w.Key("objects").Int(v.objects).Key("bytes").Int(v.bytes);
  w.Key("oversized").OptionalStringList(v.oversized).EndObject();
}

void Write(json::Writer& w, const BackupPreviewDTO& v) {
  w.BeginObject();
  Member(w, "summary", v.summary);
  w.Key("currentRelease").String(v.currentRelease);
  OptString(w, "problem", v.problem);
  w.EndObject();
}

void Write(json::Writer& w, const PendingRestoreDTO& v) {
  w.BeginObject().Key("operationId").String(v.operationId).Key("backupPath").String(v.backupPath);
  w.Key("snapshotPath").String(v.snapshotPath).Key("state").String(v.state);
  w.Key("failureCode").String(v.failureCode).EndObject();
}

// --- readers ---------------------------------------------------------------------------------

Status Read(const json::Value& v, ModelDTO& out) {
  if (auto st = json::RequireObject(v, "ModelDTO"); !st) return st;
  return All(FIELD("provider", out.provider), FIELD("id", out.id));
}

Status Read(const json::Value& v, CustomModelDTO& out) {
  if (auto st = json::RequireObject(v, "CustomModelDTO"); !st) return st;
  return All(FIELD("id", out.id), FIELD("contextWindow", out.contextWindow), FIELD("maxTokens", out.maxTokens));
}

Status Read(const json::Value& v, CustomProviderDTO& out) {
  if (auto st = json::RequireObject(v, "CustomProviderDTO"); !st) return st;
  return All(FIELD("id", out.id), FIELD("name", out.name), FIELD("api", out.api),
             FIELD("baseUrl", out.baseUrl), [&] { return ReadList(v, "models", out.models); });
}

Status Read(const json::Value& v, SecretEditDTO& out) {
  if (auto st = json::RequireObject(v, "SecretEditDTO"); !st) return st;
  return All(FIELD("name", out.name), FIELD("operation", out.operation), FIELD("value", out.value));
}

Status Read(const json::Value& v, ImportSecretDTO& out) {
  if (auto st = json::RequireObject(v, "ImportSecretDTO"); !st) return st;
  return All(FIELD("name", out.name), FIELD("value", out.value));
}

Status Read(const json::Value& v, ConfigEditDTO& out) {
  if (auto st = json::RequireObject(v, "ConfigEditDTO"); !st) return st;
  return All([&] { return ReadOptString(v, "baseFingerprint", out.baseFingerprint); },
             [&] { return ReadIntList(v, "ownerUserIds", out.ownerUserIds); },
             [&] { return ReadRecord(v, "butlerModel", out.butlerModel); },
             [&] { return ReadRecord(v, "taskModel", out.taskModel); },
             [&] { return ReadList(v, "customProviders", out.customProviders); },
             [&] {
               if (const json::Value* m = Present(v, "mcpServers")) out.mcpServers = *m;
               return Ok();
             },
             [&] { return ReadList(v, "secrets", out.secrets); });
}

Status Read(const json::Value& v, InstallInputDTO& out) {
  if (auto st = json::RequireObject(v, "InstallInputDTO"); !st) return st;
  return All(FIELD("accountId", out.accountId), FIELD("workerName", out.workerName),
             FIELD("bucketName", out.bucketName),
             [&] { return ReadIntList(v, "telegramUserIds", out.telegramUserIds); },
             [&] {
               std::optional<ModelDTO> m;
               auto st = ReadRecord(v, "butlerModel", m);
               if (m) out.butlerModel = *m;
               return st;
             },
             [&] {
               std::optional<ModelDTO> m;
               auto st = ReadRecord(v, "taskModel", m);
               if (m) out.taskModel = *m;
               return st;
             },
             FIELD("activeChannel", out.activeChannel));
}

Status Read(const json::Value& v, ImportInputDTO& out) {
  if (auto st = json::RequireObject(v, "ImportInputDTO"); !st) return st;
  return All([&] { return ReadOptString(v, "baseFingerprint", out.baseFingerprint); },
             [&] { return ReadIntList(v, "telegramUserIds", out.telegramUserIds); },
             [&] { return ReadRecord(v, "butlerModel", out.butlerModel); },
             [&] { return ReadRecord(v, "taskModel", out.taskModel); },
             [&] { return ReadList(v, "secrets", out.secrets); });
}

Status Read(const json::Value& v, McpHeaderInput& out) {
  if (auto st = json::RequireObject(v, "McpHeaderInput"); !st) return st;
  return All(FIELD("name", out.name), FIELD("value", out.value), FIELD("secret", out.secret));
}

Status Read(const json::Value& v, McpCustomInput& out) {
  if (auto st = json::RequireObject(v, "McpCustomInput"); !st) return st;
  return All(FIELD("url", out.url), FIELD("oauth", out.oauth),
             [&] { return ReadList(v, "headers", out.headers); });
}

Status Read(const json::Value& v, McpAddInput& out) {
  if (auto st = json::RequireObject(v, "McpAddInput"); !st) return st;
  return All(FIELD("catalogId", out.catalogId), FIELD("name", out.name), FIELD("values", out.values),
             [&] { return ReadRecord(v, "custom", out.custom); });
}

Status Read(const json::Value& v, BackupSettingsEditDTO& out) {
  auto edit = BackupSettingsEditDTO::FromJSON(v);
  if (!edit) return std::unexpected(edit.error());
  out = std::move(*edit);
  return Ok();
}

Status Read(const json::Value& v, SecretNameDTO& out) {
  if (auto st = json::RequireObject(v, "SecretNameDTO"); !st) return st;
  return All(FIELD("name", out.name), FIELD("configured", out.configured));
}

Status Read(const json::Value& v, ConfigDTO& out) {
  if (auto st = json::RequireObject(v, "ConfigDTO"); !st) return st;
  return All(FIELD("accountId", out.accountId), FIELD("workerName", out.workerName),
             FIELD("fingerprint", out.fingerprint), FIELD("releaseVersion", out.releaseVersion),
             FIELD("activeVersionCount", out.activeVersionCount), FIELD("configPresent", out.configPresent),
             FIELD("activeChannel", out.activeChannel),
             [&] { return ReadIntList(v, "ownerUserIds", out.ownerUserIds); },
             [&] { return ReadRecord(v, "butlerModel", out.butlerModel); },
             [&] { return ReadRecord(v, "taskModel", out.taskModel); },
             [&] { return ReadList(v, "customProviders", out.customProviders); },
             FIELD("mcpServers", out.mcpServers), [&] { return ReadList(v, "secrets", out.secrets); });
}

Status Read(const json::Value& v, StatusItemDTO& out) {
  if (auto st = json::RequireObject(v, "StatusItemDTO"); !st) return st;
  return All(FIELD("kind", out.kind), FIELD("state", out.state), FIELD("source", out.source),
             FIELD("observedAt", out.observedAt), FIELD("detail", out.detail));
}

#undef FIELD

}  // namespace plumtide::app
