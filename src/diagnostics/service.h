// The diagnostics service: reads the live snapshot and the channel events of a deployment and
// judges the status items from them, and builds the diagnostics document. It holds no state
// between calls, so any number of calls may run at once (its readers must allow that too).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diagnostics/summary.h"
#include "domain/records.h"

namespace plumtide::cloudflare {
class Client;
}

namespace plumtide::diagnostics {

class DiagnosticsSnapshotReader {
 public:
  virtual ~DiagnosticsSnapshotReader() = default;
  virtual Expected<domain::Snapshot> ReadSnapshot(const Context& ctx, const domain::Target& target) = 0;
};

class ChannelEventReader {
 public:
  virtual ~ChannelEventReader() = default;
  virtual Expected<std::vector<domain::Evidence>> QueryChannelEvents(const Context& ctx, const domain::Target& target,
                                                                     std::chrono::nanoseconds window) = 0;
};

// Both readers over the Cloudflare client.
struct ClientReaders {
  std::shared_ptr<DiagnosticsSnapshotReader> snapshots;
  std::shared_ptr<ChannelEventReader> events;
};
ClientReaders NewClientReaders(std::shared_ptr<const cloudflare::Client> client);

// The result of a status read.
struct DiagnosticsReport {
  std::string accountId;
  std::string workerName;
  std::string versionId;   // the active version; empty when none
  std::string observedAt;  // the read's time
  std::vector<StatusItem> items;
  // What the items were judged from: the configuration evidence, then the channel events.
  std::vector<domain::Evidence> evidence;
};

inline const std::vector<std::string> kStatusKinds = {"model", "telegram", "wechat"};

// What the live configuration shows as configured, stamped with `observed_at`.
std::vector<domain::Evidence> ConfiguredEvidence(const domain::Snapshot& snapshot, const std::string& observed_at);

class DiagnosticsService {
 public:
  struct Deps {
    std::shared_ptr<DiagnosticsSnapshotReader> snapshots;
    std::shared_ptr<ChannelEventReader> events;  // none: no event query is made
    std::chrono::nanoseconds window = std::chrono::hours(6);
    std::vector<std::string> kinds = kStatusKinds;
    std::function<SysTime()> now;  // default: the wall clock
  };
  explicit DiagnosticsService(Deps deps);

  // The live snapshot's failure fails the read; a failed event query never does.
  Expected<DiagnosticsReport> Status(const Context& ctx, const domain::Target& target) const;
  // The status read's items and evidence as the diagnostics document.
  Expected<std::string> ExportDiagnostics(const Context& ctx, const domain::Target& target) const;

 private:
  Deps deps_;
};

}  // namespace plumtide::diagnostics
