// Version upload, deployment to one hundred per cent with its read-back, and the search for the
// version an operation uploaded.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "cloudflare/names.h"
#include "cloudflare/workers.h"
#include "domain/canonical.h"
#include "domain/error.h"
#include "release/manifest.h"

namespace plumtide::cloudflare {

namespace {

constexpr int kActivationReads = 30;

}  // namespace

std::string moduleContentType(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : last.substr(dot)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (ext == ".js" || ext == ".mjs") return "application/javascript+module";
  // The runtime instantiates only modules uploaded with the WebAssembly type.
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

std::vector<Part> uploadParts(std::string metadata_json, const release::ModuleMap& modules) {
  std::vector<Part> parts;
  parts.push_back(Part{"metadata", "", "application/json", std::move(metadata_json)});
  for (const auto& [path, data] : modules) {  // the map is in byte order of the paths
    parts.push_back(Part{path, path, moduleContentType(path), data});
  }
  return parts;
}

Expected<json::Value> buildVersionMetadata(const release::Manifest& manifest,
                                           const domain::Snapshot& snapshot,
                                           const domain::PublishPlan& plan,
                                           const PreservePolicy& preserve) {
  const release::ResourceTemplate& tpl = manifest.ResourceTemplate;
  json::Value annotations = json::Value::Object();
  annotations.Set("workers/message", jsonText(std::string(kPublishMessagePrefix) + preserve.OperationID));
  annotations.Set("workers/tag", jsonText(manifest.Version));

  auto live = decodeBaseBindings(snapshot.SettingsJSON);
  if (!live) return Fail(live.error());

  std::set<std::string, std::less<>> declared;
  json::Value bindings = json::Value::Array();
  for (const release::DOBinding& d : tpl.DurableObjects) {
    json::Value b = bindingObject("durable_object_namespace", d.Name);
    b.Set("class_name", jsonText(d.ClassName));
    bindings.Push(std::move(b));
    declared.insert(d.Name);
  }
  for (const release::R2Binding& r : tpl.R2Buckets) {
    auto it = live->find(r.Name);
    if (it == live->end() || it->second.Type != "r2_bucket" || it->second.BucketName.empty()) {
      return Fail(fmt::format("cloudflare: R2 binding {} has no bucket name in the current settings",
                              text::Quote(r.Name)));
    }
    json::Value b = bindingObject("r2_bucket", r.Name);
    b.Set("bucket_name", jsonText(it->second.BucketName));
    bindings.Push(std::move(b));
    declared.insert(r.Name);
  }
  for (const release::AIBinding& a : tpl.AIBindings) {
    bindings.Push(bindingObject("ai", a.Name));
    declared.insert(a.Name);
  }
  if (!tpl.VersionMetadata.Name.empty()) {
    bindings.Push(bindingObject("version_metadata", tpl.VersionMetadata.Name));
    declared.insert(tpl.VersionMetadata.Name);
  }
  const std::string& config_name = tpl.ConfigBinding.Name;
  if (!config_name.empty()) {
    declared.insert(config_name);
    const std::string& value = !plan.ConfigJSON.empty() ? plan.ConfigJSON : snapshot.ConfigJSON;
    if (!value.empty()) {
      auto decoded = domain::DecodeJSON(value);
      if (!decoded) {
        return Fail(Wrap(fmt::format("cloudflare: decode {} binding", config_name), decoded.error()));
      }
      json::Value b = bindingObject(tpl.ConfigBinding.Type, config_name);
      b.Set("json", std::move(*decoded));
      bindings.Push(std::move(b));
    }
  }
  // Live bindings the release does not declare (the map is in byte order of the names).
  for (const auto& [name, b] : *live) {
    if (declared.contains(name) || b.Type == "plain_text" || b.Type == "secret_text") continue;
    if (b.Type == "ai" || b.Type == "json" || b.Type == "r2_bucket" || b.Type == "version_metadata") {
      bindings.Push(b.Raw);
      continue;
    }
    if (b.Type == "durable_object_namespace") {
      return Fail(domain::NewCodedError(
          "UNSUPPORTED_BINDING",
          fmt::format("binding {} is a Durable Object not declared by the release template",
                      text::Quote(name))));
    }
    return Fail(domain::NewCodedError(
        "UNSUPPORTED_BINDING",
        fmt::format("binding {} has unsupported type {}", text::Quote(name), text::Quote(b.Type))));
  }
  for (const auto& [name, value] : plan.Vars) {
    if (std::find(tpl.PlainVars.begin(), tpl.PlainVars.end(), name) == tpl.PlainVars.end()) {
      return Fail(notSent(fmt::format("variable {} is not declared by the release template",
                                      text::Quote(name))));
    }
  }
  std::set<std::string> plain;
  for (const auto& [name, b] : *live) {
    if (b.Type == "plain_text" && name != config_name) plain.insert(name);
  }
  for (const auto& [name, value] : plan.Vars) plain.insert(name);
  for (const std::string& name : plain) {
    json::Value b = bindingObject("plain_text", name);
    auto var = plan.Vars.find(name);
    b.Set("text", jsonText(var != plan.Vars.end() ? var->second : live->at(name).Text));
    bindings.Push(std::move(b));
  }
  std::map<std::string, const domain::SecretEdit*> replaced;
  std::set<std::string> edited;
  for (const domain::SecretEdit& e : plan.Secrets) {
    if (e.Operation == "replace") replaced[e.Name] = &e;
    if (e.Operation == "replace" || e.Operation == "clear") edited.insert(e.Name);
  }
  for (const auto& [name, edit] : replaced) {
    json::Value b = bindingObject("secret_text", name);
    b.Set("text", jsonText(edit->Value()));
    bindings.Push(std::move(b));
  }
  std::set<std::string> inherited(snapshot.SecretNames.begin(), snapshot.SecretNames.end());
  inherited.insert(preserve.SecretNames.begin(), preserve.SecretNames.end());
  for (const std::string& name : inherited) {
    if (!name.empty() && !edited.contains(name)) bindings.Push(bindingObject("inherit", name));
  }

  json::Value meta = json::Value::Object();
  meta.Set("main_module", jsonText(manifest.Entrypoint));
  meta.Set("compatibility_date", jsonText(manifest.Compatibility.Date));
  if (manifest.Compatibility.Flags && !manifest.Compatibility.Flags->empty()) {
    meta.Set("compatibility_flags", jsonTextList(*manifest.Compatibility.Flags));
  }
  meta.Set("bindings", std::move(bindings));
  meta.Set("annotations", std::move(annotations));
  return meta;
}

Expected<std::string> Client::CreateVersion(const Context& ctx, const domain::Snapshot& snapshot,
                                            std::string_view manifest_json,
                                            const release::ModuleMap& modules,
                                            const domain::PublishPlan& plan,
                                            const PreservePolicy& preserve) const {
  if (trimSpace(preserve.OperationID).empty()) {
    return Fail(notSent("an operation id is required for a version upload"));
  }
  auto path = workerScriptPath(snapshot.Target.AccountID, snapshot.Target.ScriptName);
  if (!path) return Fail(path.error());

  std::vector<std::string> ids;
  std::vector<json::Value> annotations;
  Status listed = GetJSON(ctx, *path + "/versions", {{"per_page", {"1"}}},
                          [&](const json::Value& r) { return decodeVersionItems(r, ids, annotations); });
  if (!listed) return Fail(notSent("could not list versions before upload"));
  if (ids.empty()) {
    return Fail(domain::NewCodedError("LATEST_NOT_BASE",
                                      "the Worker has no uploaded version to inherit from"));
  }
  if (snapshot.VersionID.empty() || ids.front() != snapshot.VersionID ||
      ids.front() != snapshot.LatestVersionID) {
    return Fail(domain::NewCodedError(
        "LATEST_NOT_BASE",
        "the latest uploaded version changed since the snapshot was read; refresh before publishing"));
  }

  auto manifest = release::DecodeManifestStrict(manifest_json);
  if (!manifest) return Fail(notSent("could not decode the verified release manifest"));
  auto meta = buildVersionMetadata(*manifest, snapshot, plan, preserve);
  if (!meta) {
    if (domain::FindCoded(meta.error())) return Fail(meta.error());
    return Fail(notSent("could not build version metadata"));
  }
  auto meta_json = domain::CanonicalJSON(*meta);  // checks every number; the sent text is compact
  if (!meta_json) return Fail(notSent("could not encode version metadata"));

  std::vector<Part> parts = uploadParts(json::WriteCompact(*meta), modules);
  json::Value result;
  Status sent = SendMultipartQuery(ctx, "POST", *path + "/versions", {{"bindings_inherit", {"strict"}}},
                                   parts, IntoValue(result));
  if (!sent) return Fail(sent.error());
  std::string id;
  if (result.is_object()) (void)json::ReadField(result, "id", id);
  if (id.empty()) return Fail("cloudflare: version upload returned no version id");
  return id;
}

Expected<DeploymentState> Client::CurrentDeployment(const Context& ctx,
                                                    const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  std::vector<DeploymentState> list;
  Status s = GetJSON(ctx, *path + "/deployments", {{"per_page", {"1"}}},
                     [&](const json::Value& r) { return decodeDeploymentList(r, list); });
  if (!s) return Fail(s.error());
  if (list.empty()) {
    return Fail(fmt::format("cloudflare: script {} has no deployments", text::Quote(target.ScriptName)));
  }
  return list.front();
}

Expected<domain::Result> Client::ActivateVersion(const Context& ctx, const domain::Target& target,
                                                 std::string_view version_id) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  if (trimSpace(version_id).empty()) return Fail("cloudflare: version id is empty");

  json::Value body = json::Value::Object();
  body.Set("strategy", jsonText("percentage"));
  json::Value version = json::Value::Object();
  version.Set("version_id", jsonText(version_id));
  version.Set("percentage", json::Value::Int(100));
  json::Value versions = json::Value::Array();
  versions.Push(std::move(version));
  body.Set("versions", std::move(versions));
  json::Value annotations = json::Value::Object();
  annotations.Set("workers/message", jsonText(std::string(kActivateMessagePrefix) + std::string(version_id)));
  body.Set("annotations", std::move(annotations));

  json::Value result;
  if (Status s = SendJSON(ctx, "POST", *path + "/deployments", &body, IntoValue(result)); !s) {
    return Fail(s.error());
  }
  std::string created;
  if (result.is_object()) (void)json::ReadField(result, "id", created);
  if (created.empty()) return Fail("cloudflare: deployment creation returned no deployment id");

  for (int read = 1; read <= kActivationReads; ++read) {
    auto current = CurrentDeployment(ctx, target);
    if (!current) return Fail(current.error());
    if (current->ActiveVersionID() == version_id) {
      return domain::Result{"", current->ID, std::string(version_id), "active"};
    }
    if (read < kActivationReads) {
      if (Status s = sleep_(ctx, std::chrono::seconds(1)); !s) return Fail(s.error());
    }
  }
  return Fail(fmt::format("cloudflare: deployment {} did not activate version {}", created, version_id));
}

Expected<VersionMatch> Client::FindVersionByOperation(const Context& ctx,
                                                      const domain::Target& target,
                                                      std::string_view operation_id) const {
  if (trimSpace(operation_id).empty()) return Fail("cloudflare: operation id is empty");
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  std::vector<std::string> ids;
  std::vector<json::Value> annotations;
  Status s = GetJSON(ctx, *path + "/versions", {{"per_page", {"20"}}},
                     [&](const json::Value& r) { return decodeVersionItems(r, ids, annotations); });
  if (!s) return Fail(s.error());
  const std::string wanted = std::string(kPublishMessagePrefix) + std::string(operation_id);
  for (size_t i = 0; i < ids.size(); ++i) {
    const json::Value* message =
        annotations[i].is_object() ? annotations[i].Find("workers/message") : nullptr;
    if (message && message->is_string() && message->text() == wanted) {
      return VersionMatch{ids[i], i == 0, true};
    }
  }
  return VersionMatch{};
}

}  // namespace plumtide::cloudflare
