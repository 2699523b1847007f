// What the application-data stores use from the modules below them: the deployment target and
// the coded error of the domain, the Cloudflare name checks, and the telemetry reporter's view
// of the telemetry state. Pure declarations and functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::domain {

struct Target {
  std::string AccountID;
  std::string ScriptName;
};

}  // namespace plumtide::domain

namespace plumtide::app {

// The telemetry reporter's Store.
class TelemetryStoreBase {
 public:
  virtual ~TelemetryStoreBase() = default;
  virtual Expected<std::string> DeviceID() = 0;
  virtual bool Enabled() = 0;
};

// A coded error (code and message; text "CODE: message").
Error CodedError(std::string code, std::string message);
// The first coded error in the chain: its code and message; nullptr-like empty code when none.
struct CodeAndMessage {
  std::string code;
  std::string message;
  bool found = false;
};
CodeAndMessage FirstCoded(const Error& err);

Status ValidateAccountID(std::string_view id);
Status ValidateWorkerName(std::string_view name);

}  // namespace plumtide::app
