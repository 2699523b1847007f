// URL helpers for outgoing requests: the parts the transport, the proxy choice and the redirect
// rules look at, and resolution of a redirect's Location against the request's URL (RFC 3986,
// strict). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::http {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without the brackets of an IPv6 literal; may be empty
  std::string port;    // as written; empty when the URL has none
  std::string path;    // encoded, as written
  std::string query;   // encoded, without "?"; empty when absent
  bool has_query = false;
  bool has_fragment = false;

  // The port, or the scheme's default (80 for http, 443 for https, else empty).
  std::string PortOrDefault() const;
  // "scheme://host[:port]", with brackets around an IPv6 host.
  std::string Origin() const;
};

// An absolute URL (scheme required); errors name the URL.
Expected<URLParts> ParseURL(std::string_view url);
// Resolves a reference (absolute or relative) against an absolute base URL.
Expected<std::string> ResolveReference(std::string_view base, std::string_view reference);

}  // namespace plumtide::http
