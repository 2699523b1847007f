// The status summary: one status item per kind (the models, the Telegram and the WeChat entry),
// judged from evidence with care for what it proves. Only logs of the active version can show a
// part as working. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"

namespace plumtide::diagnostics {

using SysTime = std::chrono::system_clock::time_point;

struct StatusItem {
  std::string kind;
  std::string state;  // verified, unverified, unavailable, expired, configured, unknown, not_configured
  std::string source;
  std::string observedAt;
  std::string detail;
  bool operator==(const StatusItem&) const = default;
};

// One item per distinct kind, in the order of `kinds`; `now` stamps the items without evidence.
std::vector<StatusItem> Summarize(const std::vector<std::string>& kinds,
                                  const std::vector<domain::Evidence>& evidence,
                                  std::string_view current_version_id, SysTime now);

// True when `a` is later than `b` (RFC 3339, with or without fractional seconds; texts that do
// not parse lose to ones that do, and two such are compared in byte order).
bool LaterThan(std::string_view a, std::string_view b);

}  // namespace plumtide::diagnostics
