#include "app/mcp_ops.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/errors.h"
#include "base/text.h"
#include "domain/error.h"

namespace plumtide::app {

namespace {

std::string UpperSnake(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return out;
}

bool SecretNameShape(std::string_view name) {
  constexpr std::string_view kPrefix = "MCP_";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty() || rest.size() > 64) return false;
  return std::ranges::all_of(rest, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

Error ErrMcpBadName() { return Coded("INVALID_REQUEST", "服务名称只能使用小写字母、数字和下划线（1-32 个字符）"); }
Error ErrMcpNameTaken() { return Coded("INVALID_REQUEST", "已存在同名服务"); }
Error ErrMcpNotInCatalog() { return Coded("INVALID_REQUEST", "服务目录中没有该条目"); }
Error ErrMcpURLMissing() { return Coded("INVALID_REQUEST", "请填写服务 URL"); }
Error ErrMcpNotObject() { return Coded("INVALID_REQUEST", "服务配置不是有效的 JSON 对象"); }
Error ErrMcpRenamed() { return Coded("INVALID_REQUEST", "更新后的服务名称必须与原名一致"); }
Error ErrMcpMissing() { return Coded("INVALID_REQUEST", std::string(kMcpServerMissing)); }
Error ErrMcpStoredNotObject() { return Coded("UNSUPPORTED_SCHEMA", "服务配置不是有效的 JSON 对象"); }
Error ErrMcpNoAuthURL() { return Coded("MCP_FAILED", "云端没有返回授权链接"); }
Error ErrMcpBrowser() { return ErrBrowserUnavailable(); }

bool ValidMcpServerName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Expected<std::vector<json::Value>> DecodeMcpServers(const json::Value& raw) {
  std::vector<json::Value> out;
  if (raw.is_null()) return out;
  if (!raw.is_array()) return Fail(Coded("UNSUPPORTED_SCHEMA", "PLUMTIDE_CONFIG 中的 mcpServers 不是数组"));
  for (const json::Member& m : raw.members()) out.push_back(m.value);
  return out;
}

std::string McpServerName(const json::Value& element) {
  if (!element.is_object()) return "";
  const json::Value* name = element.Find("name");
  return name && name->is_string() ? name->text() : "";
}

Expected<std::string> McpHeaderSecretName(std::string_view server, std::string_view header) {
  std::string name = "MCP_" + UpperSnake(server) + "_" + UpperSnake(header);
  if (!SecretNameShape(name)) return Fail(fmt::format("header 名称 {} 无法用于密钥名", header));
  return name;
}

Expected<mcpcatalog::Built> BuildCustomMcpServer(std::string_view name, const McpCustomInput& custom) {
  const std::string url(text::TrimSpace(custom.url));
  if (url.empty()) return Fail(ErrMcpURLMissing());
  if (!text::HasPrefix(url, "https://")) {
    return Fail(Coded("MCP_URL_INVALID", "服务 URL 必须以 https:// 开头"));
  }
  mcpcatalog::Built out;
  out.Server = json::Value::Object();
  out.Server.Set("name", json::Value::String(std::string(name)));
  out.Server.Set("url", json::Value::String(url));
  out.Server.Set("oauth", json::Value::Bool(custom.oauth));
  out.Server.Set("approvalPolicy", json::Value::String("writes"));
  json::Value headers = json::Value::Object();
  bool kept = false;
  for (const McpHeaderInput& h : custom.headers) {
    const std::string header(text::TrimSpace(h.name));
    const std::string value(text::TrimSpace(h.value));
    if (header.empty()) continue;
    if (value.empty()) return Fail(fmt::format("请填写 header {} 的值", header));
    if (h.secret) {
      auto secret = McpHeaderSecretName(name, header);
      if (!secret) return Fail(secret.error());
      headers.Set(header, json::Value::String("env:" + *secret));
      out.Secrets.push_back(domain::NewSecretEdit(*secret, "replace", value));
    } else {
      headers.Set(header, json::Value::String(value));
    }
    kept = true;
  }
  if (kept) out.Server.Set("headers", std::move(headers));
  return out;
}

Status CheckMcpSecretsOwn(const json::Value& element, const std::vector<std::string>& writes,
                          const json::Value* before, std::span<const json::Value> others) {
  const std::vector<std::string> had = before ? mcpcatalog::ReferencedSecrets(*before) : std::vector<std::string>{};
  const std::vector<std::string> reads = mcpcatalog::ReferencedSecrets(element);
  auto taken = [&](const std::string& name) -> const json::Value* {
    if (std::ranges::find(had, name) != had.end()) return nullptr;
    for (const json::Value& other : others) {
      std::vector<std::string> used = mcpcatalog::ReferencedSecrets(other);
      if (std::ranges::find(used, name) != used.end()) return &other;
    }
    return nullptr;
  };
  auto owner = [](const json::Value& other) {
    std::string name = McpServerName(other);
    return name.empty() ? std::string("（未命名）") : name;
  };
  for (const std::string& name : writes) {
    if (const json::Value* other = taken(name)) {
      return Fail(Coded("INVALID_REQUEST", fmt::format("密钥 {} 已被服务 {} 使用，请换一个服务名称", name, owner(*other))));
    }
  }
  for (const std::string& name : reads) {
    if (const json::Value* other = taken(name)) {
      return Fail(Coded("INVALID_REQUEST", fmt::format("密钥 {} 属于服务 {}，不能在其他服务中引用", name, owner(*other))));
    }
  }
  return Ok();
}

std::vector<SecretEditDTO> McpOrphanClears(const json::Value& before, std::span<const json::Value> after,
                                           const std::vector<SecretNameDTO>& configured,
                                           const std::vector<std::string>& keep) {
  std::vector<SecretEditDTO> out;
  for (const std::string& name : mcpcatalog::Orphaned(before, after)) {
    if (std::ranges::find(keep, name) != keep.end()) continue;
    bool set = std::ranges::any_of(configured, [&](const SecretNameDTO& s) { return s.name == name && s.configured; });
    if (set) out.push_back(SecretEditDTO{.name = name, .operation = "clear", .value = ""});
  }
  return out;
}

std::vector<McpCatalogEntryDTO> McpCatalogDTOs(const std::vector<mcpcatalog::Entry>& entries) {
  std::vector<McpCatalogEntryDTO> out;
  out.reserve(entries.size());
  for (const mcpcatalog::Entry& e : entries) {
    McpCatalogEntryDTO dto{.id = e.ID, .name = e.Name, .category = e.Category, .description = e.Description,
                           .oauth = e.OAuth, .fields = {}};
    for (const mcpcatalog::Field& f : e.Fields) dto.fields.push_back({f.Key, f.Label, f.Help, f.HelpURL});
    out.push_back(std::move(dto));
  }
  return out;
}

McpProbeDTO McpProbeFrom(const mcpadmin::Probe& probe) {
  McpProbeDTO out{.ok = probe.OK, .reason = probe.Reason, .auth = probe.Auth, .tools = {}};
  for (const mcpadmin::Tool& t : probe.Tools) out.tools.push_back({t.Name, t.Description, t.Mode});
  return out;
}

bool IsMcpServerMissing(const Error& err) {
  // Any coded error along the chain counts, not only the first.
  std::vector<const Error*> todo{&err};
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (!*e) continue;
    if (const auto* coded = dynamic_cast<const domain::CodedError*>(e->Node()); coded && coded->Message == kMcpServerMissing) {
      return true;
    }
    for (const Error& cause : e->Causes()) todo.push_back(&cause);
  }
  return false;
}

}  // namespace plumtide::app
