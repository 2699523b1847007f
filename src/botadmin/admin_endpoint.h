// The address of the bot's administration interface, where its administration token is sent:
// only an https URL with a host and no user information, query or fragment, and never a redirect
// away from it. Every client of the interface builds its requests on an AdminEndpoint, so the
// token cannot reach any other address. Immutable values and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace plumtide::botadmin {

class AdminEndpoint {
 public:
  // Trailing "/" characters of base_url are cut first. An address outside the rule above is
  // kErrAdminAddress.
  static Expected<AdminEndpoint> Parse(std::string_view base_url);

  // The base URL without trailing "/".
  const std::string& base() const { return base_; }
  // The base URL followed by path (which begins with "/").
  std::string URL(std::string_view path) const { return base_ + std::string(path); }

  // The HTTP client for requests to the interface: a copy of `given` (sharing its transport),
  // or a new one with `timeout`, that never follows a redirect.
  static http::Client HTTPClient(const http::Client* given, std::chrono::milliseconds timeout);

 private:
  explicit AdminEndpoint(std::string base) : base_(std::move(base)) {}
  std::string base_;
};

inline const Error kErrAdminAddress = NewError(
    "the administration address must be an https URL with a host, no user information, "
    "query or fragment");

}  // namespace plumtide::botadmin
