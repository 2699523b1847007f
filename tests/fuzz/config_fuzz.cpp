// Outside bytes as a live configuration and as the page's patch: schema validation and the
// merge must answer, never crash, and a merge that succeeds must give a document the schema
// accepts; the schema's quick check and its full evaluation give one verdict.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_view.h"
#include "config/jsonschema.h"
#include "config/merge.h"
#include "config/schema.h"
#include "modelcatalog/modelcatalog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!plumtide::modelcatalog::LoadBuiltin()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)config::Validate(input);
  // The schema's quick check answers as its full evaluation does, on a value and on a document.
  static const auto schema = config::CompiledSchema();
  if (!schema) std::abort();
  if (auto value = json::Parse(input)) {
    if ((*schema)->Validate(*value).has_value() != (*schema)->Explain(*value).has_value()) std::abort();
  }
  json::Document doc;
  if (doc.Read(input) && (*schema)->Validate(doc.root()).has_value() != (*schema)->Explain(doc.root()).has_value()) {
    std::abort();
  }

  domain::Snapshot snapshot;
  snapshot.Fingerprint = std::string(64, 'f');
  snapshot.VersionID = "version-1";
  domain::Change change;
  change.BaseFingerprint = snapshot.Fingerprint;
  switch (data[0] % 4) {
    case 0: snapshot.ConfigJSON = input; break;
    case 1: change.Patch.McpServers = input; break;
    case 2: change.Patch.CustomProviders = input; break;
    default: change.Patch.ButlerModel = input; break;
  }
  auto plan = config::Merge(change, snapshot);
  if (plan && !config::Validate(plan->ConfigJSON)) std::abort();
  return 0;
}
