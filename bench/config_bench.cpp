// Merge and Validate of a large valid configuration at the schema's ceilings: 64 MCP servers with
// headers and tool lists, 16 custom providers of 64 models each, patched as the page sends it.
// The heap is set up as the program's main sets it up. Target: under 1 ms for the merge and a
// validation of its text with whole lists patched (BM_MergeAndValidate/1).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/heap.h"
#include "config/checks.h"
#include "config/merge.h"
#include "config/schema.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {
namespace {

std::string Servers() {
  std::string out = "[";
  for (int i = 0; i < 64; ++i) {
    if (i) out += ",";
    out += fmt::format(
        R"({{"name":"server-{0}","url":"https://mcp{0}.example/sse","catalogId":"entry-{0}",)"
        R"("description":"A server that answers questions number {0}","enabled":true,"approvalPolicy":"writes",)"
        R"("headers":{{"Authorization":"env:MCP_SERVER_{0}_AUTHORIZATION","X-Team":"team {0}","X-Trace":"on"}},)"
        R"("requireApproval":["delete_item","write_item"],"autoApprove":["read_item"],"disabledTools":["admin"]}})",
        i);
  }
  return out + "]";
}

std::string Providers() {
  std::string out = "[";
  for (int p = 0; p < 16; ++p) {
    if (p) out += ",";
    out += fmt::format(R"({{"id":"custom-{0}","name":"Custom {0}","api":"openai-completions",)"
                       R"("baseUrl":"https://llm{0}.example/v1","models":[)",
                       p);
    for (int m = 0; m < 64; ++m) {
      if (m) out += ",";
      out += fmt::format(R"({{"id":"model-{}-{}","contextWindow":128000,"maxTokens":8192}})", p, m);
    }
    out += "]}";
  }
  return out + "]";
}

struct Fixture {
  domain::Change change;
  domain::Snapshot snapshot;
  std::string document;

  Fixture() {
    base::KeepFreedHeap();
    if (!modelcatalog::LoadBuiltin()) std::abort();
    snapshot.Fingerprint = std::string(64, 'a');
    snapshot.VersionID = "version-1";
    snapshot.SecretNames = {"TELEGRAM_BOT_TOKEN", "MODEL_KEY_CUSTOM_0"};
    snapshot.ConfigJSON = fmt::format(
        R"({{"schemaVersion":1,"owner":{{"telegramUserIds":[1,2,3]}},"mcpServers":{},)"
        R"("models":{{"butler":{{"provider":"custom-0","id":"model-0-0"}},"task":{{"provider":"workers-ai",)"
        R"("id":"@cf/openai/gpt-oss-120b"}},"customProviders":{}}}}})",
        Servers(), Providers());
    // What the page sends when the owner picks other models: the large lists stay as they are.
    change.BaseFingerprint = snapshot.Fingerprint;
    change.Patch.TelegramUserIDs = std::vector<int64_t>{1, 2, 3, 4};
    change.Patch.ButlerModel = R"({"provider":"custom-1","id":"model-1-5"})";
    change.Patch.TaskModel = R"({"provider":"custom-2","id":"model-2-7"})";
    // What it sends when every list was edited: the whole lists again.
    full_change = change;
    full_change.Patch.CustomProviders = Providers();
    full_change.Patch.McpServers = Servers();
    for (const domain::Change* c : {&change, &full_change}) {
      auto plan = Merge(*c, snapshot);
      if (!plan || !Validate(plan->ConfigJSON)) {
        fmt::print(stderr, "merge failed: {}\n", plan ? "invalid document" : plan.error().Text());
        std::abort();
      }
      document = plan->ConfigJSON;
    }
  }

  domain::Change full_change;
};

const Fixture& Data() {
  static const Fixture fixture;
  return fixture;
}

// Arg 0: a patch of the owner ids and both models; arg 1: the whole lists patched as well.
void BM_MergeAndValidate(benchmark::State& state) {
  const Fixture& f = Data();
  const domain::Change& change = state.range(0) ? f.full_change : f.change;
  for (auto _ : state) {
    auto plan = Merge(change, f.snapshot);
    auto st = Validate(plan->ConfigJSON);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.document.size()));
}
BENCHMARK(BM_MergeAndValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a publish checks of the configuration: the merge (with its schema validation and model
// checks) and the model key check on the settings the merge read. The program does not read the
// merged text again.
void BM_PublishChecks(benchmark::State& state) {
  const Fixture& f = Data();
  const domain::Change& change = state.range(0) ? f.full_change : f.change;
  for (auto _ : state) {
    modelcatalog::ModelsDoc models;
    auto plan = Merge(change, f.snapshot, &models);
    auto st = CheckModelKeys(models, f.snapshot.SecretNames, plan->Secrets);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.document.size()));
}
BENCHMARK(BM_PublishChecks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto st = Validate(f.document);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.document.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plumtide::config
