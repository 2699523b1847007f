#include "app/telemetry_ops.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace plumtide::app {

telemetry::PostFunc TelemetryPost() {
  return [](const Context& ctx, const std::string& url, const std::string& body) -> Expected<int> {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Fail("telemetry: cannot start an HTTP request");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // The answer's body is read to its end and discarded.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) { return size * n; });
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) return Fail(fmt::format("telemetry: {}", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  };
}

UsageReporter::UsageReporter(std::string base_url, std::string version, std::shared_ptr<TelemetryStore> state,
                             std::shared_ptr<const log::Logger> logger, telemetry::PostFunc post)
    : state_(std::move(state)),
      logger_(logger ? std::move(logger) : std::make_shared<log::Logger>()),
      reporter_(std::move(base_url), std::move(version), state_.get(), std::move(post), {},
                std::string(kTelemetryPlatform), {}, logger_) {}

}  // namespace plumtide::app
