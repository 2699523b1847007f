#include "backup/admin_endpoint.h"

#include <vector>

#include "base/json.h"
#include "http/url.h"

namespace plumtide::backup {

Expected<AdminEndpoint> AdminEndpoint::Parse(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parts = http::ParseURL(base);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_query ||
      parts->has_fragment) {
    return Fail(kErrAdminAddress);
  }
  std::string_view rest = std::string_view(base).substr(std::string_view("https://").size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return Fail(kErrAdminAddress);
  return AdminEndpoint(std::move(base));
}

http::Client AdminEndpoint::HTTPClient(const http::Client* given, std::chrono::milliseconds timeout) {
  http::Client c = given ? *given : http::Client(http::ClientOptions{.timeout = timeout});
  c.mutable_options().redirects = http::RedirectPolicy::Never();
  return c;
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

}  // namespace plumtide::backup
