/*
 * Turns a deployment's live snapshot into a status report. Status reads the snapshot first, since
 * its version and secret names feed the later steps, then gathers configuration evidence, appends
 * channel events, has Summarize judge the whole list, and lastly corrects chat items that stayed
 * unknown. ExportDiagnostics runs the same read and serialises its result. Secrets are consulted
 * here by name alone, with an exact match.
 */
#include "diagnostics/service.h"

#include <algorithm>

#include "base/timefmt.h"
#include "cloudflare/client.h"
#include "diagnostics/report.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::diagnostics {

namespace {

// Adapts one shared client to both reader interfaces; holding it by shared_ptr keeps the client
// alive as long as the reader.
class ClientReader final : public DiagnosticsSnapshotReader, public ChannelEventReader {
 public:
  explicit ClientReader(std::shared_ptr<const cloudflare::Client> client) : client_(std::move(client)) {}
  Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) override {
    return client_->ReadSnapshot(ctx, target);
  }
  Expected<std::vector<domain::Evidence>> QueryChannelEvents(const Context& ctx, const domain::Target& target,
                                                             std::chrono::nanoseconds window) override {
    return client_->QueryChannelEvents(ctx, target, window);
  }

 private:
  std::shared_ptr<const cloudflare::Client> client_;
};

bool HasSecret(const domain::Snapshot& snapshot, std::string_view name) {
  return std::find(snapshot.SecretNames.begin(), snapshot.SecretNames.end(), name) != snapshot.SecretNames.end();
}

// One keyless provider, Butler's or Task's, is enough; otherwise a single stored secret among the
// required names is. An empty or unparsable configuration counts as not configured, without an
// error.
bool ModelsConfigured(const domain::Snapshot& snapshot) {
  if (snapshot.ConfigJSON.empty()) return false;
  auto models = modelcatalog::ParseModels(snapshot.ConfigJSON);
  if (!models) return false;
  if (modelcatalog::IsKeyless(models->Butler.Provider) || modelcatalog::IsKeyless(models->Task.Provider)) return true;
  for (const std::string& name : modelcatalog::RequiredSecretNames(*models)) {
    if (HasSecret(snapshot, name)) return true;
  }
  return false;
}

}  // namespace

ClientReaders NewClientReaders(std::shared_ptr<const cloudflare::Client> client) {
  auto reader = std::make_shared<ClientReader>(std::move(client));
  // Both pointers share one ClientReader, which lives until the last of them is released.
  return {reader, reader};
}

std::vector<domain::Evidence> ConfiguredEvidence(const domain::Snapshot& snapshot, const std::string& observed_at) {
  std::vector<domain::Evidence> out;
  auto configured = [&](std::string kind) {
    // No VersionID is set, and the "config" source makes the summary use this entry only when the
    // kind has no log or other evidence.
    out.push_back({.Kind = std::move(kind), .Source = "config", .ObservedAt = observed_at, .Detail = "configured"});
  };
  if (HasSecret(snapshot, "WECHAT_CREDENTIALS")) configured("wechat");
  if (HasSecret(snapshot, "TELEGRAM_BOT_TOKEN")) configured("telegram");
  if (ModelsConfigured(snapshot)) configured("model");
  return out;
}

DiagnosticsService::DiagnosticsService(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
}

Expected<DiagnosticsReport> DiagnosticsService::Status(const Context& ctx, const domain::Target& target) const {
  if (!deps_.snapshots) return Fail("app: diagnostics snapshot reader is not wired");
  auto snapshot = deps_.snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return Fail(Wrap("app: read deployment snapshot", snapshot.error()));
  // Taken once, after the read, so the report, the configuration evidence and the items without
  // evidence carry the same time.
  SysTime now = deps_.now();
  DiagnosticsReport report{.accountId = target.AccountID,
                           .workerName = target.ScriptName,
                           .versionId = snapshot->VersionID,
                           .observedAt = timefmt::FormatRFC3339Nano(now)};
  report.evidence = ConfiguredEvidence(*snapshot, report.observedAt);
  if (deps_.events) {
    // The events only add evidence: whatever makes the query fail, the rest still counts.
    if (auto events = deps_.events->QueryChannelEvents(ctx, target, deps_.window)) {
      report.evidence.insert(report.evidence.end(), events->begin(), events->end());
    }
  }
  report.items = Summarize(deps_.kinds, report.evidence, snapshot->VersionID, now);
  // A chat entry whose credentials were never set, and that nothing shows in use, is not
  // configured rather than of unknown state.
  for (StatusItem& item : report.items) {
    const std::string_view secret = item.kind == "telegram" ? "TELEGRAM_BOT_TOKEN"
                                    : item.kind == "wechat"  ? "WECHAT_CREDENTIALS"
                                                             : "";
    // A telegram item with no evidence and no TELEGRAM_BOT_TOKEN goes from unknown to
    // not_configured, while one with a current poll_ok log keeps verified. The model kind has no
    // secret here, so it can stay unknown.
    if (secret.empty() || item.state != "unknown" || HasSecret(*snapshot, secret)) continue;
    item.state = "not_configured";
    item.source = "config";
    item.detail = "not_configured";
  }
  return report;
}

Expected<std::string> DiagnosticsService::ExportDiagnostics(const Context& ctx, const domain::Target& target) const {
  auto report = Status(ctx, target);
  if (!report) return Fail(report.error());
  return Export(report->items, report->evidence);
}

}  // namespace plumtide::diagnostics
