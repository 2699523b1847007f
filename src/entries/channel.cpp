#include "entries/channel.h"

#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace plumtide::entries {

std::string NormalizeChannel(std::string_view channel) {
  std::string c = text::ToLowerASCII(text::TrimSpace(channel));
  return c == "telegram" || c == "wechat" ? c : std::string();
}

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
  std::vector<Binding> list;
  for (const json::Member& m : bindings->members()) {
    // One entry of the wrong shape makes the whole document undecodable.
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

}  // namespace plumtide::entries
