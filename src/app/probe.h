// The model probe: one tiny generation request from this machine to a model provider's API, to
// test a key and a model before they are published. Nothing is stored; probes share only the
// process's HTTP transport, so any number may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"

namespace plumtide::app {

inline const Error kErrModelProbeFailed = NewError("app: model probe failed");
inline const Error kErrUnsupportedModelProvider = NewError("app: unsupported model provider");

// Stands in the keyless provider's catalogue base URL for the connected account's id.
inline constexpr std::string_view kAccountPlaceholder = "{CLOUDFLARE_ACCOUNT_ID}";

struct ProbeSettings {
  // The whole probe: connection, request and reading the answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // PEM roots that replace the system's (loopback test servers only).
  std::string ca_pem;
};

struct ProbeInput {
  std::string provider;
  std::string model;
  std::string key;  // used exactly as typed
  std::string api;  // "openai-responses", "anthropic-messages", "openai-completions"; empty: the catalogue's
  std::string baseUrl;
  // The connected Cloudflare account's id, asked only when the base URL holds the placeholder.
  std::function<std::string()> accountId;
};

// Kind "model", source "local", detail "probe_ok" when the provider answers 2xx. Every failure
// wraps kErrModelProbeFailed or kErrUnsupportedModelProvider and never holds the key; its code
// (domain::CodeOf) is MODEL_KEY_REJECTED when the provider answered 401 or 403,
// NETWORK_UNAVAILABLE when the provider could not be reached, else MODEL_PROBE_FAILED.
Expected<domain::Evidence> ProbeModel(const Context& ctx, const ProbeInput& input, const ProbeSettings& settings = {});

}  // namespace plumtide::app
