// Small helpers shared by the Worker operations of this module: white space, JSON texts and lists,
// binding objects, the "NOT_SENT" error and list members.
#include <fmt/format.h>

#include "cloudflare/workers.h"
#include "domain/error.h"

namespace plumtide::cloudflare {

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

json::Value jsonText(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value jsonTextList(const std::vector<std::string>& list) {
  json::Value v = json::Value::Array();
  for (const std::string& s : list) v.Push(jsonText(s));
  return v;
}

json::Value bindingObject(std::string_view type, std::string_view name) {
  json::Value b = json::Value::Object();
  b.Set("type", jsonText(type));
  b.Set("name", jsonText(name));
  return b;
}

Error notSent(std::string message) { return domain::NewCodedError("NOT_SENT", std::move(message)); }

Expected<const json::Value*> listMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.FindFold(key) : nullptr;
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return Fail(fmt::format("json: {} is not a list", key));
  return v;
}

}  // namespace plumtide::cloudflare
