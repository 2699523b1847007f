// The usage reporter as the program wires it: the telemetry reporter over the telemetry state
// and a JSON POST through the program's HTTP client (its proxy selection, a 5-second limit), on
// the platform "linux". Safe for concurrent use; no report ever blocks or fails its caller.
#pragma once

#include <memory>
#include <string>

#include "app/appdata.h"
#include "app/interfaces.h"
#include "base/log.h"
#include "telemetry/reporter.h"

namespace plumtide::app {

inline constexpr std::string_view kTelemetryPlatform = "linux";

// One POST of a JSON body to `url` with the header "Content-Type: application/json", a
// 5-second limit for the whole exchange and no redirects followed, over the process-wide HTTP
// transport; the answer's status code.
telemetry::PostFunc TelemetryPost();

class UsageReporter final : public TelemetryReporter {
 public:
  UsageReporter(std::string base_url, std::string version, std::shared_ptr<TelemetryStore> state,
                std::shared_ptr<const log::Logger> logger, telemetry::PostFunc post = TelemetryPost());

  void ConfigDone(std::function<void()> after) override { reporter_.ConfigDone(std::move(after)); }
  void Feature(const std::string& name) override { reporter_.Feature(name); }
  void Ping() override { reporter_.Ping(); }
  void UpdateInstalled() { reporter_.UpdateInstalled(); }
  // Pings at once and then every hour until ctx ends.
  void Start(const Context& ctx) { reporter_.Start(ctx); }

 private:
  std::shared_ptr<TelemetryStore> state_;
  std::shared_ptr<const log::Logger> logger_;
  telemetry::Reporter reporter_;
};

}  // namespace plumtide::app
