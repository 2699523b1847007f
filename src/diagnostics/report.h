// The diagnostics document: the status items and every piece of evidence they were judged from,
// each text passed through the redactor. Pure functions, safe from any thread (each call uses
// its own redactor).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "diagnostics/redact.h"
#include "diagnostics/summary.h"
#include "domain/records.h"

namespace plumtide::diagnostics {

// {"schemaVersion":1,"items":[...],"events":[...]}, two-space indentation, no final newline;
// the texts are cleaned by the fixed patterns only.
Expected<std::string> Export(const std::vector<StatusItem>& items, const std::vector<domain::Evidence>& events);
// The same, cleaned by `redactor` (its known values, then the patterns).
Expected<std::string> ExportWithRedactor(const std::vector<StatusItem>& items,
                                         const std::vector<domain::Evidence>& events, const Redactor& redactor);

}  // namespace plumtide::diagnostics
