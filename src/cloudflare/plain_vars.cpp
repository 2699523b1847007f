/*
 * Looks up plain-text variables in a Worker's settings document. ReadPlainVar does the decoding
 * and PublicBaseURL trims what it returns. Both answer failure with an empty string, so a caller
 * cannot tell a missing variable from an empty one.
 */
#include "cloudflare/plain_vars.h"

#include <vector>

#include "base/json.h"

namespace plumtide::cloudflare {

std::string ReadPlainVar(std::string_view settings_json, std::string_view name) {
  if (settings_json.empty() || name.empty()) return {};
  auto doc = json::Parse(settings_json);
  if (!doc || !doc->is_object()) return {};
  const json::Value* bindings = doc->FindFold("bindings");
  if (!bindings || bindings->is_null()) return {};
  if (!bindings->is_array()) return {};
  struct Binding {
    std::string name, type, text;
  };
  // All bindings are decoded before the search, so a malformed entry gives "" even when it comes
  // after the one asked for.
  std::vector<Binding> list;
  for (const json::Member& m : bindings->members()) {
    if (m.value.is_null()) {
      list.push_back({});
      continue;
    }
    if (!m.value.is_object()) return {};
    Binding b;
    if (!json::ReadField(m.value, "name", b.name) || !json::ReadField(m.value, "type", b.type) ||
        !json::ReadField(m.value, "text", b.text)) {
      return {};
    }
    list.push_back(std::move(b));
  }
  for (const Binding& b : list) {
    if (b.type == "plain_text" && b.name == name) return b.text;
  }
  return {};
}

std::string PublicBaseURL(std::string_view settings_json) {
  // A value made only of slashes is trimmed to nothing and so reads as unset.
  std::string text = ReadPlainVar(settings_json, "PUBLIC_BASE_URL");
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace plumtide::cloudflare
