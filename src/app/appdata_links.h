// What the application-data stores use from the modules below them: the Cloudflare name checks
// and the telemetry reporter's view of the telemetry state. Pure declarations and functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/error.h"
#include "domain/records.h"

namespace plumtide::app {

// The telemetry reporter's Store.
class TelemetryStoreBase {
 public:
  virtual ~TelemetryStoreBase() = default;
  virtual Expected<std::string> DeviceID() = 0;
  virtual bool Enabled() = 0;
};

Status ValidateAccountID(std::string_view id);
Status ValidateWorkerName(std::string_view name);

}  // namespace plumtide::app
