#include "deployment/bindings.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "deployment/operation.h"

namespace plumtide::deployment {
namespace {

Error Unsupported(std::string message) { return codedError("UNSUPPORTED_BINDING", std::move(message)); }

Error Unverifiable(std::string message) {
  return codedError("RESOURCE_IDENTITY_UNVERIFIABLE", std::move(message));
}

bool ReadTexts(const json::Value& v, settingsBinding& b) {
  if (!v.is_object()) return false;
  return json::ReadField(v, "name", b.Name) && json::ReadField(v, "type", b.Type) &&
         json::ReadField(v, "class_name", b.ClassName) &&
         json::ReadField(v, "bucket_name", b.BucketName) && json::ReadField(v, "text", b.Text);
}

template <class List>
bool Named(const List& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.Name == name; });
}

// The reason the template refuses one binding, or empty when it is accepted.
std::string Refusal(const settingsBinding& b, const release::ResourceTemplate& t) {
  const std::string name = text::Quote(b.Name);
  if (b.Type == "ai") {
    return Named(t.AIBindings, b.Name) ? "" : fmt::format("AI binding {} is not declared by the release template", name);
  }
  if (b.Type == "json") {
    return b.Name == t.ConfigBinding.Name ? "" : fmt::format("JSON binding {} is not the configuration binding", name);
  }
  if (b.Type == "r2_bucket") {
    return Named(t.R2Buckets, b.Name)
               ? ""
               : fmt::format("binding {} is an R2 bucket not declared by the release template", name);
  }
  if (b.Type == "plain_text" || b.Type == "secret_text") return "";
  if (b.Type == "version_metadata") {
    return b.Name == t.VersionMetadata.Name
               ? ""
               : fmt::format("version metadata binding {} is not declared by the release template", name);
  }
  if (b.Type == "durable_object_namespace") {
    bool fits = std::any_of(t.DurableObjects.begin(), t.DurableObjects.end(), [&](const release::DOBinding& d) {
      return d.Name == b.Name && d.ClassName == b.ClassName;
    });
    return fits ? "" : fmt::format("Durable Object binding {} does not match the release template", name);
  }
  return fmt::format("binding {} has unsupported type {}", name, text::Quote(b.Type));
}

}  // namespace

Expected<std::vector<settingsBinding>> parseSettingsBindings(std::string_view settings_json) {
  std::vector<settingsBinding> out;
  if (text::TrimSpace(settings_json).empty()) return out;
  auto doc = json::Parse(settings_json);
  const json::Value* list = doc && doc->is_object() ? doc->FindFold("bindings") : nullptr;
  if (!list || !list->is_array()) return Fail(Unsupported("the current settings bindings are not readable"));
  for (const json::Member& m : list->members()) {
    settingsBinding b;
    if (!ReadTexts(m.value, b)) return Fail(Unsupported("a current settings binding is not readable"));
    b.Raw = json::WriteCompact(m.value);
    out.push_back(std::move(b));
  }
  return out;
}

Expected<InspectedBindings> inspectUpgradeBindings(std::string_view settings_json,
                                                   const release::ResourceTemplate& tmpl) {
  auto bindings = parseSettingsBindings(settings_json);
  if (!bindings) return Fail(bindings.error());
  InspectedBindings out;
  for (const settingsBinding& b : *bindings) {
    if (std::string why = Refusal(b, tmpl); !why.empty()) return Fail(Unsupported(std::move(why)));
    if (b.Type == "json") out.HasConfigBinding = true;
    if (b.Type == "plain_text") {
      out.PlainVars[b.Name] = b.Text;
      if (b.Name == "ACTIVE_CHANNEL") out.ActiveChannel = b.Text;
    }
  }
  out.Bindings = std::move(*bindings);
  return out;
}

Expected<MigrationState> liveMigrationState(const Context& ctx, LifecycleAPI& api,
                                            const domain::Target& target,
                                            const release::Package& pkg) {
  auto scripts = api.ListScripts(ctx, target.AccountID);
  if (!scripts) return Fail(sanitizeError(scripts.error(), {}));
  auto script = std::find_if(scripts->begin(), scripts->end(),
                             [&](const ScriptSummary& s) { return s.id == target.ScriptName; });
  if (script == scripts->end()) {
    return Fail(codedError("SERVICE_NOT_FOUND", "the Worker script does not exist"));
  }
  const std::vector<release::Migration>& history = pkg.Manifest().Migrations;
  auto at = script->migration_tag.empty()
                ? history.end()
                : std::find_if(history.begin(), history.end(),
                               [&](const release::Migration& m) { return m.Tag == script->migration_tag; });
  if (at == history.end()) {
    return Fail(codedError("MIGRATION_HISTORY_MISMATCH",
                           "the live Durable Object migration tag is not a prefix of this release's "
                           "migration history"));
  }
  return MigrationState{script->migration_tag, std::vector<release::Migration>(at + 1, history.end())};
}

Expected<ResourceIdentity> resourceIdentity(std::string_view settings_json) {
  auto bindings = parseSettingsBindings(settings_json);
  if (!bindings) return Fail(bindings.error());
  ResourceIdentity out;
  for (const settingsBinding& b : *bindings) {
    auto raw = json::Parse(b.Raw);
    std::string namespace_id, class_name, bucket;
    if (!raw || !raw->is_object() || !json::ReadField(*raw, "namespace_id", namespace_id) ||
        !json::ReadField(*raw, "class_name", class_name) || !json::ReadField(*raw, "bucket_name", bucket)) {
      return Fail(Unsupported("a binding could not be decoded"));
    }
    if (b.Type == "r2_bucket") {
      if (bucket.empty()) {
        return Fail(Unverifiable(fmt::format(
            "R2 binding {} has no bucket_name; resource identity cannot be verified", text::Quote(b.Name))));
      }
      out.BucketNames[b.Name] = bucket;
    } else if (b.Type == "durable_object_namespace") {
      if (namespace_id.empty()) {
        return Fail(Unverifiable(fmt::format(
            "Durable Object binding {} has no namespace_id; resource identity cannot be verified",
            text::Quote(b.Name))));
      }
      out.NamespaceIDs[b.Name] = namespace_id;
    }
  }
  return out;
}

Status VerifyUpgradeIdentity(std::string_view settings_json, std::string_view expected_bucket,
                             const release::ResourceTemplate& tmpl) {
  auto inspected = inspectUpgradeBindings(settings_json, tmpl);
  if (!inspected) return Fail(inspected.error());
  if (auto identity = resourceIdentity(settings_json); !identity) return Fail(identity.error());
  if (tmpl.R2Buckets.empty()) return Ok();
  const std::string& wanted = tmpl.R2Buckets.front().Name;
  auto live = std::find_if(inspected->Bindings.begin(), inspected->Bindings.end(), [&](const settingsBinding& b) {
    return b.Type == "r2_bucket" && b.Name == wanted && !b.BucketName.empty();
  });
  if (live == inspected->Bindings.end()) return Fail(Unsupported("the R2 bucket binding has no bucket name"));
  if (!expected_bucket.empty() && live->BucketName != expected_bucket) {
    return Fail(codedError("RESOURCE_IDENTITY_CHANGED", "the upgrade changed the R2 bucket binding"));
  }
  return Ok();
}

}  // namespace plumtide::deployment
