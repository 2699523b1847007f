// Script upload: the whole Worker from the release template, with the Durable Object migrations
// still to run and the Worker's existing secrets kept.
#include <fmt/format.h>

#include "cloudflare/names.h"
#include "cloudflare/workers.h"
#include "domain/canonical.h"
#include "domain/error.h"

namespace plumtide::cloudflare {

namespace {

}  // namespace

Expected<std::optional<json::Value>> scriptMigrations(
    const std::vector<release::Migration>& migrations, std::string_view base_tag) {
  if (migrations.empty()) return std::optional<json::Value>();
  size_t first_pending = 0;
  if (!base_tag.empty()) {
    auto it = std::find_if(migrations.begin(), migrations.end(),
                           [&](const release::Migration& m) { return m.Tag == base_tag; });
    if (it == migrations.end()) {
      return Fail(domain::NewCodedError(
          "MIGRATION_HISTORY_MISMATCH",
          "the live Durable Object migration tag is not in this release history"));
    }
    first_pending = static_cast<size_t>(it - migrations.begin()) + 1;
  }
  if (first_pending >= migrations.size()) return std::optional<json::Value>();

  auto classes = [](const release::Migration& m) -> const std::vector<std::string>* {
    return m.NewSQLiteClasses && !m.NewSQLiteClasses->empty() ? &*m.NewSQLiteClasses : nullptr;
  };
  json::Value out = json::Value::Object();
  out.Set("new_tag", jsonText(migrations.back().Tag));
  if (!base_tag.empty()) out.Set("old_tag", jsonText(base_tag));
  if (migrations.size() - first_pending == 1) {
    if (const auto* c = classes(migrations.back())) out.Set("new_sqlite_classes", jsonTextList(*c));
    return std::optional<json::Value>(std::move(out));
  }
  json::Value steps = json::Value::Array();
  for (size_t i = first_pending; i < migrations.size(); ++i) {
    json::Value step = json::Value::Object();
    if (const auto* c = classes(migrations[i])) step.Set("new_sqlite_classes", jsonTextList(*c));
    steps.Push(std::move(step));
  }
  out.Set("steps", std::move(steps));
  return std::optional<json::Value>(std::move(out));
}

Expected<json::Value> buildScriptMetadata(const domain::Target& target,
                                          const release::ModuleMap& modules,
                                          std::string_view manifest_json,
                                          const ScriptUploadPlan& plan) {
  if (!workerScriptPath(target.AccountID, target.ScriptName)) {
    return Fail(notSent("the Worker name is invalid"));
  }
  auto manifest = release::DecodeManifestStrict(manifest_json);
  if (!manifest) return Fail(notSent("the verified release manifest could not be decoded"));
  const release::ResourceTemplate& tpl = manifest->ResourceTemplate;
  if (tpl.Entrypoint.empty()) return Fail(notSent("the release manifest has no entrypoint"));
  if (modules.find(tpl.Entrypoint) == modules.end()) {
    return Fail(notSent("the release package is missing its entrypoint module"));
  }
  if (!tpl.R2Buckets.empty() && !ValidateBucketName(plan.BucketName)) {
    return Fail(notSent("the R2 bucket name is invalid"));
  }
  for (const release::DOBinding& d : tpl.DurableObjects) {
    if (d.Name.empty() || d.ClassName.empty()) {
      return Fail(notSent("the release template contains an invalid Durable Object binding"));
    }
  }
  for (const release::R2Binding& r : tpl.R2Buckets) {
    if (r.Name.empty()) return Fail(notSent("the release template contains an invalid R2 binding"));
  }
  for (const release::AIBinding& a : tpl.AIBindings) {
    if (a.Name.empty()) return Fail(notSent("the release template contains an invalid AI binding"));
  }
  std::optional<json::Value> config;
  if (!trimSpace(plan.ConfigJSON).empty()) {
    auto decoded = domain::DecodeJSON(plan.ConfigJSON);
    if (!decoded) return Fail(notSent("the configuration binding is not valid JSON"));
    config = std::move(*decoded);
  }
  for (const auto& [name, value] : plan.PlainVars) {
    if (name.empty()) return Fail(notSent("a plain variable name is empty"));
  }
  auto migrations = scriptMigrations(tpl.Migrations, plan.BaseTag);
  if (!migrations) return Fail(migrations.error());

  json::Value bindings = json::Value::Array();
  for (const release::DOBinding& d : tpl.DurableObjects) {
    json::Value b = bindingObject("durable_object_namespace", d.Name);
    b.Set("class_name", jsonText(d.ClassName));
    bindings.Push(std::move(b));
  }
  for (const release::R2Binding& r : tpl.R2Buckets) {
    json::Value b = bindingObject("r2_bucket", r.Name);
    b.Set("bucket_name", jsonText(plan.BucketName));
    bindings.Push(std::move(b));
  }
  for (const release::AIBinding& a : tpl.AIBindings) bindings.Push(bindingObject("ai", a.Name));
  if (!tpl.VersionMetadata.Name.empty()) {
    bindings.Push(bindingObject("version_metadata", tpl.VersionMetadata.Name));
  }
  if (config && !tpl.ConfigBinding.Name.empty()) {
    json::Value b = bindingObject(tpl.ConfigBinding.Type, tpl.ConfigBinding.Name);
    b.Set("json", std::move(*config));
    bindings.Push(std::move(b));
  }
  for (const auto& [name, value] : plan.PlainVars) {  // the map is in byte order of the names
    json::Value b = bindingObject("plain_text", name);
    b.Set("text", jsonText(value));
    bindings.Push(std::move(b));
  }

  json::Value meta = json::Value::Object();
  meta.Set("main_module", jsonText(tpl.Entrypoint));
  meta.Set("compatibility_date", jsonText(tpl.Compatibility.Date));
  if (tpl.Compatibility.Flags && !tpl.Compatibility.Flags->empty()) {
    meta.Set("compatibility_flags", jsonTextList(*tpl.Compatibility.Flags));
  }
  meta.Set("keep_bindings", jsonTextList({"secret_text"}));
  meta.Set("bindings", std::move(bindings));
  json::Value annotations = json::Value::Object();
  annotations.Set("workers/tag", jsonText(manifest->Version));
  std::string message = trimSpace(plan.Message);
  annotations.Set("workers/message", jsonText(message.empty() ? std::string(kDefaultScriptMessage) : message));
  meta.Set("annotations", std::move(annotations));
  if (tpl.Observability) {
    json::Value o = json::Value::Object();
    o.Set("enabled", json::Value::Bool(tpl.Observability->Enabled));
    o.Set("head_sampling_rate", json::Value::Number(shortestNumber(tpl.Observability->HeadSamplingRate)));
    json::Value logs = json::Value::Object();
    logs.Set("invocation_logs", json::Value::Bool(tpl.Observability->Logs.InvocationLogs));
    o.Set("logs", std::move(logs));
    meta.Set("observability", std::move(o));
  }
  if (*migrations) meta.Set("migrations", std::move(**migrations));
  if (!domain::CanonicalJSON(meta)) return Fail(notSent("the script metadata could not be encoded"));
  return meta;
}

Expected<ScriptResult> Client::UploadScript(const Context& ctx, const domain::Target& target,
                                            std::string_view manifest_json,
                                            const release::ModuleMap& modules,
                                            const ScriptUploadPlan& plan) const {
  auto meta = buildScriptMetadata(target, modules, manifest_json, plan);
  if (!meta) return Fail(meta.error());
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  std::vector<Part> parts = uploadParts(json::WriteCompact(*meta), modules);
  json::Value result;
  if (Status s = SendMultipart(ctx, "PUT", *path, parts, IntoValue(result)); !s) return Fail(s.error());
  ScriptResult out;
  if (result.is_object()) {
    (void)json::ReadField(result, "id", out.ScriptID);
    (void)json::ReadField(result, "migration_tag", out.MigrationTag);
  }
  return out;
}

}  // namespace plumtide::cloudflare
