// The live snapshot of a Worker: reduced settings, fingerprint and the three reads.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "base/text.h"
#include "cloudflare/names.h"
#include "cloudflare/workers.h"
#include "domain/canonical.h"
#include "domain/error.h"

namespace plumtide::cloudflare {

namespace {

constexpr std::string_view kConfigBindingName = "PLUMTIDE_CONFIG";

bool SupportedBindingType(std::string_view t) {
  return t == "durable_object_namespace" || t == "r2_bucket" || t == "ai" ||
         t == "version_metadata" || t == "plain_text" || t == "json" || t == "secret_text";
}

Status ReadText(const json::Value& obj, std::string_view name, std::string& out) {
  return json::ReadField(obj, name, out);
}

// A number member read as a double (absent or null: 0).
Status ReadDouble(const json::Value& obj, std::string_view name, double& out) {
  const json::Value* v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(fmt::format("json: {} is not a number", text::Quote(name)));
  auto d = json::LiteralToDouble(v->text());
  if (!d) return Fail(fmt::format("json: {} is out of range", text::Quote(name)));
  out = *d;
  return Ok();
}

Status DecodeDeployments(const json::Value& result, std::vector<DeploymentState>& out) {
  if (Status s = json::RequireObject(result, "deployments"); !s) return s;
  auto list_member = listMember(result, "deployments");
  if (!list_member) return Fail(list_member.error());
  const json::Value* list = *list_member;
  if (!list) return Ok();
  for (const json::Member& m : list->members()) {
    DeploymentState d;
    if (Status s = json::RequireObject(m.value, "deployment"); !s) return s;
    if (Status s = ReadText(m.value, "id", d.ID); !s) return s;
    auto versions = listMember(m.value, "versions");
    if (!versions) return Fail(versions.error());
    if (*versions) {
      for (const json::Member& v : (*versions)->members()) {
        VersionPercentage vp;
        if (Status s = json::RequireObject(v.value, "version"); !s) return s;
        if (Status s = ReadText(v.value, "version_id", vp.VersionID); !s) return s;
        if (Status s = ReadDouble(v.value, "percentage", vp.Percentage); !s) return s;
        d.Versions.push_back(std::move(vp));
      }
    }
    out.push_back(std::move(d));
  }
  return Ok();
}

// result.items as {id, annotations} records.
struct VersionItem {
  std::string ID;
  json::Value Annotations;
};

Status DecodeVersionItems(const json::Value& result, std::vector<VersionItem>& out) {
  if (Status s = json::RequireObject(result, "versions"); !s) return s;
  auto items_member = listMember(result, "items");
  if (!items_member) return Fail(items_member.error());
  const json::Value* items = *items_member;
  if (!items) return Ok();
  for (const json::Member& m : items->members()) {
    VersionItem item;
    if (Status s = json::RequireObject(m.value, "version"); !s) return s;
    if (Status s = ReadText(m.value, "id", item.ID); !s) return s;
    if (const json::Value* a = m.value.FindFold("annotations"); a && a->is_object()) {
      item.Annotations = *a;
    }
    out.push_back(std::move(item));
  }
  return Ok();
}

}  // namespace

std::string DeploymentState::ActiveVersionID() const {
  std::string id;
  for (const VersionPercentage& v : Versions) {
    if (!(v.Percentage > 0)) continue;
    if (!id.empty() && id != v.VersionID) return {};
    id = v.VersionID;
  }
  return id;
}

Expected<ReducedSettings> reduceSettings(std::string_view settings) {
  auto wrapDecode = [](const Error& e) { return Fail(Wrap("cloudflare: decode script settings", e)); };
  auto top = json::Parse(settings);
  if (!top) return wrapDecode(top.error());
  if (Status s = json::RequireObject(*top, "script settings"); !s) return wrapDecode(s.error());
  std::vector<json::Value> bindings;
  if (const json::Value* b = top->Find("bindings"); b && !b->is_null()) {
    if (!b->is_array()) return wrapDecode(NewError("json: bindings is not a list"));
    for (const json::Member& m : b->members()) bindings.push_back(m.value);
  }
  ReducedSettings out;
  if (const json::Value* a = top->Find("annotations"); a && !a->is_null()) {
    if (!a->is_object()) return wrapDecode(NewError("json: annotations is not an object"));
    if (const json::Value* tag = a->Find("workers/tag"); tag && tag->is_string()) {
      out.ReleaseVersion = tag->text();
    }
  }

  struct Entry {
    std::string name, type, raw;
    json::Value value;
  };
  std::vector<Entry> entries;
  for (json::Value& b : bindings) {
    Entry e;
    Status s = json::RequireObject(b, "binding");
    if (s) s = ReadText(b, "name", e.name);
    if (s) s = ReadText(b, "type", e.type);
    if (!s) return Fail(Wrap("cloudflare: decode binding", s.error()));
    if (!SupportedBindingType(e.type)) {
      return Fail(domain::NewCodedError(
          "UNSUPPORTED_BINDING",
          fmt::format("binding {} has unsupported type {}", text::Quote(e.name), text::Quote(e.type))));
    }
    e.raw = json::WriteCompact(b);
    e.value = std::move(b);
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.type != b.type) return a.type < b.type;
    return a.raw < b.raw;
  });

  json::Value reduced = json::Value::Array();
  for (Entry& e : entries) {
    if (e.type == "json" && e.name == kConfigBindingName) {
      const json::Value* cfg = e.value.FindFold("json");
      if (cfg && !cfg->is_null()) {
        auto canonical = domain::CanonicalJSON(*cfg);
        if (!canonical) {
          return Fail(Wrap(fmt::format("cloudflare: decode {} binding", kConfigBindingName),
                           canonical.error()));
        }
        out.ConfigJSON = std::move(*canonical);
      }
    }
    if (e.type == "secret_text") {
      out.SecretNames.push_back(e.name);
      json::Value only = json::Value::Object();
      only.Set("name", json::Value::String(e.name));
      only.Set("type", json::Value::String(e.type));
      reduced.Push(std::move(only));
      continue;
    }
    reduced.Push(std::move(e.value));
  }
  std::sort(out.SecretNames.begin(), out.SecretNames.end());
  out.SecretNames.erase(std::unique(out.SecretNames.begin(), out.SecretNames.end()),
                        out.SecretNames.end());
  top->Set("bindings", std::move(reduced));
  auto canonical = domain::CanonicalJSON(*top);
  if (!canonical) return Fail(Wrap("cloudflare: encode settings", canonical.error()));
  out.SettingsJSON = std::move(*canonical);
  return out;
}

Expected<std::string> snapshotFingerprint(std::string_view reduced_settings,
                                          std::string_view deployment_id,
                                          const std::vector<FingerprintVersion>& active,
                                          const std::vector<std::string>& secret_names,
                                          std::string_view latest_version_id) {
  auto settings = json::Parse(reduced_settings);
  Status s = settings ? json::RequireObject(*settings, "settings") : Fail(settings.error());
  if (!s) return Fail(Wrap("cloudflare: decode settings for fingerprint", s.error()));
  settings->Erase("last_analyzed_at");
  if (json::Value* placement = settings->Find("placement"); placement && placement->is_object()) {
    placement->Erase("last_analyzed_at");
  }
  auto settings_part = domain::CanonicalJSON(*settings);
  if (!settings_part) return Fail(Wrap("cloudflare: encode fingerprint settings", settings_part.error()));

  json::Value input = json::Value::Object();
  input.Set("settings", *json::Parse(*settings_part));
  input.Set("deploymentId", json::Value::String(std::string(deployment_id)));
  json::Value versions = json::Value::Array();
  for (const FingerprintVersion& v : active) {
    json::Value item = json::Value::Object();
    item.Set("versionId", json::Value::String(v.VersionID));
    if (!std::isfinite(v.Percentage)) return Fail("cloudflare: encode fingerprint: percentage is not finite");
    item.Set("percentage", json::Value::Number(shortestNumber(v.Percentage)));
    versions.Push(std::move(item));
  }
  input.Set("activeVersions", std::move(versions));
  json::Value names = json::Value::Array();
  for (const std::string& n : secret_names) names.Push(json::Value::String(n));
  input.Set("secretNames", std::move(names));
  input.Set("latestVersionId", json::Value::String(std::string(latest_version_id)));
  auto canonical = domain::CanonicalJSON(input);
  if (!canonical) return Fail(Wrap("cloudflare: encode fingerprint", canonical.error()));
  return encoding::Sha256Hex(*canonical);
}

Expected<std::map<std::string, BaseBinding>> decodeBaseBindings(std::string_view reduced_settings) {
  std::map<std::string, BaseBinding> out;
  if (trimSpace(reduced_settings).empty()) return out;
  auto top = json::Parse(reduced_settings);
  Status s = top ? json::RequireObject(*top, "settings") : Fail(top.error());
  const json::Value* list = s ? top->FindFold("bindings") : nullptr;
  if (s && list && !list->is_null() && !list->is_array()) s = Fail("json: bindings is not a list");
  if (!s) return Fail(Wrap("cloudflare: decode current settings bindings", s.error()));
  if (!list || list->is_null()) return out;
  for (const json::Member& m : list->members()) {
    BaseBinding b;
    Status r = json::RequireObject(m.value, "binding");
    if (r) r = ReadText(m.value, "name", b.Name);
    if (r) r = ReadText(m.value, "type", b.Type);
    if (r) r = ReadText(m.value, "class_name", b.ClassName);
    if (r) r = ReadText(m.value, "bucket_name", b.BucketName);
    if (r) r = ReadText(m.value, "text", b.Text);
    if (!r) return Fail(Wrap("cloudflare: decode current setting binding", r.error()));
    if (b.Name.empty()) continue;
    b.Raw = m.value;
    std::string name = b.Name;
    out.insert_or_assign(std::move(name), std::move(b));
  }
  return out;
}

Expected<domain::Snapshot> Client::ReadSnapshot(const Context& ctx,
                                                const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());

  json::Value settings;
  if (Status s = GetJSON(ctx, *path + "/settings", {}, IntoValue(settings)); !s) return Fail(s.error());

  std::vector<DeploymentState> deployments;
  Status s = GetJSON(ctx, *path + "/deployments", {{"per_page", {"1"}}},
                     [&](const json::Value& r) { return DecodeDeployments(r, deployments); });
  if (!s) return Fail(s.error());
  if (deployments.empty()) {
    return Fail(fmt::format("cloudflare: script {} has no deployments", text::Quote(target.ScriptName)));
  }

  std::vector<VersionItem> versions;
  s = GetJSON(ctx, *path + "/versions", {{"per_page", {"1"}}},
              [&](const json::Value& r) { return DecodeVersionItems(r, versions); });
  if (!s) return Fail(s.error());
  if (versions.empty()) {
    return Fail(fmt::format("cloudflare: script {} has no versions", text::Quote(target.ScriptName)));
  }

  auto reduced = reduceSettings(json::WriteCompact(settings));
  if (!reduced) return Fail(reduced.error());

  const DeploymentState& deployment = deployments.front();
  std::vector<FingerprintVersion> active;
  for (const VersionPercentage& v : deployment.Versions) {
    if (v.Percentage > 0) active.push_back({v.VersionID, v.Percentage});
  }
  if (active.size() > 1) {
    return Fail(domain::NewCodedError(
        "MULTI_VERSION_DEPLOYMENT",
        "the deployment splits traffic across more than one version; consolidate to a single "
        "version before editing"));
  }
  std::sort(active.begin(), active.end(), [](const FingerprintVersion& a, const FingerprintVersion& b) {
    if (a.VersionID != b.VersionID) return a.VersionID < b.VersionID;
    return a.Percentage < b.Percentage;
  });

  auto fingerprint = snapshotFingerprint(reduced->SettingsJSON, deployment.ID, active,
                                         reduced->SecretNames, versions.front().ID);
  if (!fingerprint) return Fail(fingerprint.error());

  domain::Snapshot snap;
  snap.Target = target;
  snap.DeploymentID = deployment.ID;
  snap.VersionID = active.empty() ? std::string() : active.front().VersionID;
  snap.ConfigJSON = std::move(reduced->ConfigJSON);
  snap.SettingsJSON = std::move(reduced->SettingsJSON);
  snap.SecretNames = std::move(reduced->SecretNames);
  snap.Fingerprint = std::move(*fingerprint);
  snap.ActiveVersionCount = static_cast<int64_t>(active.size());
  snap.ReleaseVersion = std::move(reduced->ReleaseVersion);
  snap.LatestVersionID = versions.front().ID;
  return snap;
}

// Shared with versions.cpp.
Status decodeDeploymentList(const json::Value& result, std::vector<DeploymentState>& out) {
  return DecodeDeployments(result, out);
}

Status decodeVersionItems(const json::Value& result, std::vector<std::string>& ids,
                          std::vector<json::Value>& annotations) {
  std::vector<VersionItem> items;
  if (Status s = DecodeVersionItems(result, items); !s) return s;
  for (VersionItem& i : items) {
    ids.push_back(std::move(i.ID));
    annotations.push_back(std::move(i.Annotations));
  }
  return Ok();
}

}  // namespace plumtide::cloudflare
