/*
 * Tests the parts of a configuration change against fixed name lists, name patterns and the live
 * state passed in. The secret, reference and variable checks stop at the first broken rule, while
 * the model-key check gathers the missing names into one error. No state is kept between calls, so
 * the checks depend on consistent arguments: the edit check takes the names that references
 * introduce, and the reference and model-key checks take the edits themselves.
 */
#include "config/checks.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "config/coded.h"
#include "config/schema.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {
namespace {

constexpr std::string_view kInvalidSecretEdit = "INVALID_SECRET_EDIT";
constexpr std::string_view kInvalidVar = "INVALID_VAR";

template <class List>
bool Contains(const List& list, std::string_view name) {
  // A linear search, which lets the same helper serve the fixed name lists and the spans of live
  // or introduced names.
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

Error SecretEditError(std::string message) { return CodedFailure(kInvalidSecretEdit, std::move(message)); }

}  // namespace

bool secretNameAllowed(std::string_view name) {
  return Contains(fixedSecretNames, name) || MatchesTemplateSecretPattern(name);
}

Status validateSecretEdits(std::span<const std::string> live_secret_names,
                           std::span<const domain::SecretEdit> edits,
                           std::span<const std::string> introduced_names) {
  // Holds views into the names of `edits`, which stay valid because the span's strings outlive
  // this call.
  std::set<std::string_view> seen;
  for (const domain::SecretEdit& edit : edits) {
    const std::string& name = edit.Name;
    std::string q = text::Quote(name);
    if (name.empty()) return Fail(SecretEditError("a secret edit has an empty name"));
    // The insert reports false for a name already in the set, so a second edit is refused even
    // when it repeats the same operation.
    if (!seen.insert(name).second) {
      return Fail(SecretEditError(fmt::format("secret {} is edited more than once", q)));
    }
    bool live = Contains(live_secret_names, name);
    // One of three grounds is enough. A live secret that the template does not know can therefore
    // still be kept, replaced or cleared.
    if (!secretNameAllowed(name) && !live && !Contains(introduced_names, name)) {
      return Fail(SecretEditError(fmt::format("secret {} is not declared by the release template", q)));
    }
    const std::string& op = edit.Operation;
    if (op == "keep" || op == "clear") {
      if (!edit.Value().empty()) {
        return Fail(SecretEditError(fmt::format("{} for {} must not carry a value", op, q)));
      }
      // A name that is only introduced or declared gets this far but is not live yet, so "replace"
      // is the one operation open to it.
      if (!live) {
        return Fail(SecretEditError(fmt::format("{} for {} requires an existing secret", op, q)));
      }
    } else if (op == "replace") {
      // An empty replacement is refused, so removing a secret has to be asked for with "clear".
      if (edit.Value().empty()) {
        return Fail(SecretEditError(fmt::format("replace for {} requires a value", q)));
      }
    } else {
      return Fail(SecretEditError(fmt::format("secret {} has an unknown operation", q)));
    }
  }
  return Ok();
}

Status validateReferences(std::span<const std::string> /*live_secret_names*/,
                          std::span<const domain::ConfigReference> references,
                          std::span<const domain::SecretEdit> edits) {
  if (references.empty()) return Ok();
  std::set<std::string_view> replaced;
  for (const domain::SecretEdit& edit : edits) {
    // Only "replace" edits count: "keep" and "clear" bring no value that a rewritten header could
    // point to.
    if (edit.Operation == "replace") replaced.insert(edit.Name);
  }
  for (const domain::ConfigReference& ref : references) {
    if (!MatchesHeaderReferencePath(ref.Path)) {
      return Fail(SecretEditError("configuration references may only rewrite MCP header values"));
    }
    if (!text::HasPrefix(ref.Reference, "env:")) {
      return Fail(SecretEditError("configuration reference must start with env:"));
    }
    // Skips the four characters of "env:", so "env:MCP_TOKEN" leaves the name "MCP_TOKEN".
    std::string_view name = std::string_view(ref.Reference).substr(4);
    if (!MatchesMigratedSecretPattern(name)) {
      return Fail(SecretEditError("migrated secret names must match ^MCP_[A-Z0-9_]+$"));
    }
    // A name can fit the MCP_ pattern and still be taken, so the reserved list and the model-key
    // prefix are tested separately.
    if (Contains(reservedNames, name) || HasModelKeyPrefix(name)) {
      return Fail(SecretEditError(fmt::format(
          "migrated secret name {} collides with a binding, variable or template name",
          text::Quote(name))));
    }
    if (!replaced.contains(name)) {
      return Fail(SecretEditError(fmt::format(
          "configuration reference {} requires a replace edit in the same change",
          text::Quote(ref.Reference))));
    }
  }
  return Ok();
}

Status validateVars(const std::map<std::string, std::string>& vars, std::string_view settings) {
  // Without overrides the settings are not even parsed, so an unreadable document fails only a
  // change that sets a variable.
  if (vars.empty()) return Ok();
  std::map<std::string, std::string, std::less<>> binding_types;
  if (!settings.empty()) {
    auto unreadable = [] { return CodedFailure(kInvalidVar, "the current settings bindings are not readable"); };
    auto doc = json::Parse(settings);
    // A JSON null counts as a document without bindings, but other non-objects and text that does
    // not parse are errors.
    if (!doc || !(doc->is_object() || doc->is_null())) return Fail(unreadable());
    const json::Value* bindings = doc->is_object() ? doc->FindFold("bindings") : nullptr;
    if (bindings && !bindings->is_null()) {
      if (!bindings->is_array()) return Fail(unreadable());
      for (const json::Member& e : bindings->members()) {
        // Null entries in the list are skipped, while one malformed entry makes the whole settings
        // document unreadable.
        if (e.value.is_null()) continue;
        std::string name, type;
        if (!e.value.is_object() || !json::ReadField(e.value, "name", name) ||
            !json::ReadField(e.value, "type", type)) {
          return Fail(unreadable());
        }
        // If a name occurs twice, the type of the later entry is the one compared below.
        binding_types[name] = type;
      }
    }
  }
  for (const auto& [name, value] : vars) {
    if (name.empty()) return Fail(CodedFailure(kInvalidVar, "a plain variable override has an empty name"));
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Fail(CodedFailure(kInvalidVar, "a plain variable override contains NUL"));
    }
    if (!Contains(allowedPlainVars, name)) {
      return Fail(CodedFailure(kInvalidVar, fmt::format("plain variable {} is not declared by the release template",
                                                        text::Quote(name))));
    }
    // A declared variable with no live binding passes, since it would be new. One bound under
    // another type is refused.
    if (auto it = binding_types.find(name); it != binding_types.end() && it->second != "plain_text") {
      return Fail(CodedFailure(kInvalidVar, fmt::format("binding {} is not a plain-text variable", text::Quote(name))));
    }
  }
  return Ok();
}

Status CheckModelKeys(std::string_view document, std::span<const std::string> live_secret_names,
                      std::span<const domain::SecretEdit> edits) {
  auto models = modelcatalog::ParseModels(document);
  if (!models) return Fail(models.error());
  return CheckModelKeys(*models, live_secret_names, edits);
}

Status CheckModelKeys(const modelcatalog::ModelsDoc& models,
                      std::span<const std::string> live_secret_names,
                      std::span<const domain::SecretEdit> edits) {
  // A copy of the live names that the edits are played onto in order. "keep" changes nothing, so a
  // required live secret fails only when it is cleared.
  std::set<std::string, std::less<>> present(live_secret_names.begin(), live_secret_names.end());
  for (const domain::SecretEdit& edit : edits) {
    if (edit.Operation == "clear") {
      present.erase(edit.Name);
    } else if (edit.Operation == "replace") {
      present.insert(edit.Name);
    }
  }
  std::string missing;
  // Collects the missing names before failing, so a single error shows them all, joined by "、" in
  // the order the catalog lists them.
  for (const std::string& name : modelcatalog::RequiredSecretNames(models)) {
    if (present.contains(name)) continue;
    if (!missing.empty()) missing += "、";
    missing += name;
  }
  if (missing.empty()) return Ok();
  return Fail(CodedFailure("MODEL_KEY_MISSING", "缺少模型 key：" + missing));
}

}  // namespace plumtide::config
