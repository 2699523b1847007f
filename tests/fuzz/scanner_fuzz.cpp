// Outside bytes as an imported configuration document: the plain-text scan must answer, never
// crash, and migrate only string values of the headers of an MCP server list entry, each into a
// fresh name that its reference names.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_pointer.h"
#include "deployment/scanner.h"

namespace {

plumtide::release::ResourceTemplate Template() {
  plumtide::release::ResourceTemplate t;
  t.ConfigBinding = {"PLUMTIDE_CONFIG", "json", 1};
  t.VersionMetadata = {"CF_VERSION_METADATA"};
  t.SecretNames = {"ADMIN_TOKEN", "TELEGRAM_BOT_TOKEN", "MCP_SERVER_AUTHORIZATION"};
  t.PlainVars = {"ACTIVE_CHANNEL"};
  t.DurableObjects = {{"BUTLER", "ButlerDO"}};
  t.R2Buckets = {{"ARTIFACTS", "r2BucketName"}};
  t.AIBindings = {{"AI"}};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  static const release::ResourceTemplate tmpl = Template();
  static const RE2 allowed(R"(/mcpServers/(0|[1-9][0-9]*)/headers/[^/]+)");
  static const RE2 name(R"(MCP_[A-Z0-9_]+)");
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> existing = {"MCP_SEARCH_AUTHORIZATION"};
  deployment::PlaintextScan scan = deployment::scanPlaintextSecrets(input, existing, tmpl);
  if (scan.Migrations.empty()) return 0;
  auto doc = json::Parse(input);
  if (!doc || !doc->is_object()) std::abort();
  const json::Value* servers = json::ResolvePointer(*doc, "/mcpServers");
  if (!servers || !servers->is_array()) std::abort();
  std::set<std::string> names(existing.begin(), existing.end());
  for (const std::string& n : deployment::reservedTemplateNames(tmpl)) names.insert(n);
  std::set<std::string> paths;
  for (const deployment::SecretMigration& m : scan.Migrations) {
    if (!RE2::FullMatch(m.Path, allowed) || !RE2::FullMatch(m.SecretName, name)) std::abort();
    if (m.Reference != "env:" + m.SecretName) std::abort();
    if (!names.insert(m.SecretName).second || !paths.insert(m.Path).second) std::abort();
    const json::Value* v = json::ResolvePointer(*doc, m.Path);
    if (!v || !v->is_string() || deployment::isEnvReference(v->text())) std::abort();
  }
  return 0;
}
