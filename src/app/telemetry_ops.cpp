#include "app/telemetry_ops.h"

#include "http/client.h"

namespace plumtide::app {

telemetry::PostFunc TelemetryPost() {
  // The process-wide transport, so its proxy selection applies. The client lives in the
  // function, which every report in flight shares (telemetry::Reporter keeps it alive).
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(5),
                                          .redirects = http::RedirectPolicy::Never()});
  return [client](const Context& ctx, const std::string& url, const std::string& body) -> Expected<int> {
    http::Request req{.method = "POST", .url = url, .body = body};
    req.headers.Set("Content-Type", "application/json");
    // The answer's body is read to its end and discarded.
    req.sink.on_data = [](std::string_view) { return Ok(); };
    auto answer = client.Do(ctx, std::move(req));
    if (!answer) return std::unexpected(Wrap("telemetry", answer.error()));
    return answer->status;
  };
}

UsageReporter::UsageReporter(std::string base_url, std::string version, std::shared_ptr<TelemetryStore> state,
                             std::shared_ptr<const log::Logger> logger, telemetry::PostFunc post)
    : state_(std::move(state)),
      logger_(logger ? std::move(logger) : std::make_shared<log::Logger>()),
      reporter_(std::move(base_url), std::move(version), state_.get(), std::move(post), {},
                std::string(kTelemetryPlatform), {}, logger_) {}

}  // namespace plumtide::app
