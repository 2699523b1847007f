#include "app/telemetry_ops.h"

#include "http/client.h"

namespace plumtide::app {

telemetry::PostFunc TelemetryPost() {
  auto client = std::make_shared<const http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(5), .redirects = http::RedirectPolicy::Never()});
  return [client](const Context& ctx, const std::string& url, const std::string& body) -> Expected<int> {
    http::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
    // The answer's body is read to its end and discarded.
    req.sink.on_data = [](std::string_view) -> plumtide::Status { return Ok(); };
    auto res = client->Do(ctx, std::move(req));
    if (!res) return std::unexpected(res.error());
    return res->status;
  };
}

UsageReporter::UsageReporter(std::string base_url, std::string version, std::shared_ptr<TelemetryStore> state,
                             std::shared_ptr<const log::Logger> logger, telemetry::PostFunc post)
    : state_(std::move(state)),
      logger_(logger ? std::move(logger) : std::make_shared<log::Logger>()),
      reporter_(std::move(base_url), std::move(version), state_.get(), std::move(post), {},
                std::string(kTelemetryPlatform), {}, logger_.get()) {}

}  // namespace plumtide::app
