// The plain-text credential scan: one walk over the decoded document, in ascending member order,
// that migrates the credentials of MCP server headers and warns about everything else.
#include "deployment/scanner.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_pointer.h"
#include "base/text.h"
#include "config/schema.h"

namespace plumtide::deployment {

namespace {

// Leading texts of well-known vendors' API tokens, lower case: a model vendor's API keys, a
// source host's personal access tokens, a chat service's tokens, and Cloudflare's user and
// account API tokens.
constexpr std::array<std::string_view, 5> kTokenPrefixes = {"sk-", "ghp_", "xox", "cfut_", "cfat_"};

constexpr std::array<std::string_view, 8> kCredentialWords = {
    "token", "secret", "password", "passwd", "apikey", "accesskey", "credential", "auth"};

constexpr size_t kMaxBaseLength = 60;

constexpr std::string_view kFieldWarning = "字段 {} 看起来包含凭据，但不在 MCP header 中，未自动迁移；请手动处理并轮换。";
constexpr std::string_view kUserInfoWarning = "MCP 服务器 {} 的 URL 含有用户信息，未自动迁移；请改用 secret 引用并轮换。";
constexpr std::string_view kQueryWarning = "MCP 服务器 {} 的 URL 查询参数含有凭据，未自动迁移；请改用 secret 引用并轮换。";
constexpr std::string_view kArgsWarning = "MCP 服务器 {} 的 args 可能包含凭据，未自动迁移；请检查并轮换。";
// A reference may only rewrite a header that has a name (the merge's rule): a credential under an
// empty header name stays in place, and the user is told why.
constexpr std::string_view kUnnamedHeaderWarning =
    "MCP 服务器 {} 有一个名称为空的 header 含有凭据：secret 引用只能替换有名称的 header，未自动迁移；请为该 header "
    "填写名称（或删除它）后重新导入，并轮换凭据。";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The members of an object by name in ascending byte order; a repeated name keeps its last value.
std::map<std::string, const json::Value*> Sorted(const json::Value& obj) {
  std::map<std::string, const json::Value*> out;
  for (const json::Member& m : obj.members()) out[m.key] = &m.value;
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return text::ToLowerASCII(a) == text::ToLowerASCII(b); }

class plaintextScanner {
 public:
  plaintextScanner(const std::vector<std::string>& secret_names, const release::ResourceTemplate& tmpl) {
    for (std::string& n : reservedTemplateNames(tmpl)) {
      used_.insert(n);
      reserved_.insert(std::move(n));
    }
    used_.insert(secret_names.begin(), secret_names.end());
  }

  // `server_entry`: the value is an element of the top-level "mcpServers" list.
  void walk(const json::Value& v, std::vector<std::string>& path, const std::string& server, bool server_entry) {
    if (v.is_object()) {
      for (const auto& [key, member] : Sorted(v)) {
        path.push_back(key);
        if (EqualFoldASCII(key, "headers") && path.size() >= 3 && path[0] == "mcpServers") {
          // Only the exact "headers" member of a server entry takes a reference; a header found
          // anywhere else is reported instead.
          scanHeaders(*member, path, server, /*migrate=*/server_entry && key == "headers");
        } else if (member->is_string()) {
          if (isCredentialKey(key) && !isEnvReference(member->text())) warnField(jsonPointer(path));
        } else {
          walk(*member, path, server, false);
        }
        path.pop_back();
      }
      return;
    }
    if (!v.is_array()) return;
    const bool servers = path.size() == 1 && path[0] == "mcpServers";
    for (size_t i = 0; i < v.size(); ++i) {
      const json::Value& element = v[i];
      path.push_back(std::to_string(i));
      std::string name = server;
      const bool entry = servers && element.is_object();
      if (entry) {
        auto members = Sorted(element);
        if (auto it = members.find("name"); it != members.end() && it->second->is_string()) name = it->second->text();
        warnServerFields(members, path, name);
      }
      walk(element, path, name, entry);
      path.pop_back();
    }
  }

  PlaintextScan take() { return PlaintextScan{std::move(migrations_), std::move(warnings_), std::move(pointers_)}; }

 private:
  // `path` is the entry's own path; the warnings name the "url" text and each text of "args".
  void warnServerFields(const std::map<std::string, const json::Value*>& entry, std::vector<std::string>& path,
                        const std::string& server) {
    if (auto it = entry.find("url"); it != entry.end() && it->second->is_string()) {
      auto parsed = boost::urls::parse_uri_reference(it->second->text());
      if (parsed) {
        const boost::urls::url_view& u = *parsed;
        path.push_back("url");
        if (u.has_userinfo()) {
          warnAt(kUserInfoWarning, text::Quote(server), jsonPointer(path));
        } else {
          for (const auto& param : u.params()) {
            if (isCredentialKey(param.key) || (param.has_value && looksLikeSecretValue(param.value))) {
              warnAt(kQueryWarning, text::Quote(server), jsonPointer(path));
              break;
            }
          }
        }
        path.pop_back();
      }
    }
    if (auto it = entry.find("args"); it != entry.end() && it->second->is_array() && it->second->size() > 0) {
      warn(kArgsWarning, text::Quote(server));
      path.push_back("args");
      for (size_t i = 0; i < it->second->size(); ++i) {
        if (!(*it->second)[i].is_string()) continue;
        path.push_back(std::to_string(i));
        hold(jsonPointer(path));
        path.pop_back();
      }
      path.pop_back();
    }
  }

  void scanHeaders(const json::Value& headers, std::vector<std::string>& path, const std::string& server, bool migrate) {
    if (!headers.is_object()) return;
    for (const auto& [name, value] : Sorted(headers)) {
      if (!value->is_string() || isEnvReference(value->text())) continue;
      if (!sensitiveHeader(name) && !looksLikeSecretValue(value->text())) continue;
      path.push_back(name);
      const std::string pointer = jsonPointer(path);
      if (!migrate) {
        warnField(pointer);
      } else if (!config::MatchesHeaderReferencePath(pointer)) {
        warnAt(kUnnamedHeaderWarning, text::Quote(server), pointer);
      } else {
        add(pointer, name, server);
      }
      path.pop_back();
    }
  }

  void warnField(const std::string& pointer) { warnAt(kFieldWarning, pointer, pointer); }

  // The warning, and the value at `pointer` that it is about.
  void warnAt(std::string_view format, const std::string& arg, const std::string& pointer) {
    warn(format, arg);
    hold(pointer);
  }

  void hold(const std::string& pointer) {
    if (held_.insert(pointer).second) pointers_.push_back(pointer);
  }

  void add(const std::string& pointer, const std::string& header, const std::string& server) {
    if (!migrated_.insert(pointer).second) return;
    std::string name = secretName(header, server);
    used_.insert(name);
    migrations_.push_back(SecretMigration{pointer, name, "env:" + name});
  }

  std::string secretName(const std::string& header, const std::string& server) const {
    std::string base = "MCP_" + normalizeSecretName(server.empty() ? "SERVER" : server) + "_" + normalizeSecretName(header);
    if (base.size() > kMaxBaseLength) base.resize(kMaxBaseLength);
    auto taken = [&](const std::string& n) { return used_.contains(n) || reserved_.contains(n); };
    if (!taken(base)) return base;
    for (int i = 2;; ++i) {
      std::string candidate = fmt::format("{}_{}", base, i);
      if (!taken(candidate)) return candidate;
    }
  }

  void warn(std::string_view format, const std::string& arg) {
    std::string w = fmt::format(fmt::runtime(format), arg);
    if (given_.insert(w).second) warnings_.push_back(std::move(w));
  }

  std::set<std::string> used_;
  std::set<std::string> reserved_;
  std::vector<SecretMigration> migrations_;
  std::vector<std::string> pointers_;
  std::set<std::string> held_;
  std::vector<std::string> warnings_;
  std::set<std::string> migrated_;
  std::set<std::string> given_;
};

}  // namespace

std::vector<std::string> reservedTemplateNames(const release::ResourceTemplate& tmpl) {
  std::vector<std::string> out{tmpl.ConfigBinding.Name, tmpl.VersionMetadata.Name};
  out.insert(out.end(), tmpl.SecretNames.begin(), tmpl.SecretNames.end());
  out.insert(out.end(), tmpl.PlainVars.begin(), tmpl.PlainVars.end());
  for (const auto& b : tmpl.DurableObjects) out.push_back(b.Name);
  for (const auto& b : tmpl.R2Buckets) out.push_back(b.Name);
  for (const auto& b : tmpl.AIBindings) out.push_back(b.Name);
  for (const auto& b : tmpl.Vars) out.push_back(b.Name);
  std::erase(out, std::string());
  return out;
}

PlaintextScan scanPlaintextSecrets(std::string_view config_json, const std::vector<std::string>& secret_names,
                                   const release::ResourceTemplate& tmpl) {
  if (config_json.empty()) return {};
  auto doc = json::Parse(config_json);
  if (!doc || !doc->is_object()) return {};
  plaintextScanner scanner(secret_names, tmpl);
  std::vector<std::string> path;
  scanner.walk(*doc, path, "", false);
  return scanner.take();
}

std::vector<std::string> credentialPointers(std::string_view config_json) {
  // The names a migration would take do not change what is marked: none are needed here.
  PlaintextScan scan = scanPlaintextSecrets(config_json, {}, release::ResourceTemplate{});
  std::vector<std::string> out;
  out.reserve(scan.Migrations.size() + scan.WarnedPointers.size());
  std::set<std::string> seen;
  for (SecretMigration& m : scan.Migrations) {
    if (seen.insert(m.Path).second) out.push_back(std::move(m.Path));
  }
  for (std::string& p : scan.WarnedPointers) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

bool isCredentialKey(std::string_view name) {
  std::string folded;
  for (char c : text::ToLowerASCII(name)) {
    if (c != '_' && c != '-' && c != ' ') folded.push_back(c);
  }
  return std::ranges::any_of(kCredentialWords, [&](std::string_view w) { return Contains(folded, w); });
}

bool sensitiveHeader(std::string_view name) {
  const std::string n = text::ToLowerASCII(text::TrimSpace(name));
  return n == "cookie" || n == "api-key" || n == "x-api-key" || n == "authorization" || Contains(n, "token") ||
         Contains(n, "secret");
}

bool looksLikeSecretValue(std::string_view value) {
  const std::string v = text::ToLowerASCII(text::TrimSpace(value));
  if (v.starts_with("bearer ")) return true;
  return std::ranges::any_of(kTokenPrefixes, [&](std::string_view p) { return v.starts_with(p); });
}

bool isEnvReference(std::string_view value) { return text::TrimSpace(value).starts_with("env:"); }

std::string normalizeSecretName(std::string_view input) {
  std::string out;
  bool gap = false;
  for (char c : input) {
    char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(u);
    } else {
      gap = true;
    }
  }
  return out.empty() ? "SECRET" : out;
}

std::string jsonPointer(const std::vector<std::string>& segments) { return json::FormatPointer(segments); }

}  // namespace plumtide::deployment
