#include "botadmin/admin_endpoint.h"

#include "http/url.h"

namespace plumtide::botadmin {

Expected<AdminEndpoint> AdminEndpoint::Parse(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parts = http::ParseURL(base);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_query ||
      parts->has_fragment) {
    return Fail(kErrAdminAddress);
  }
  std::string_view rest = std::string_view(base).substr(std::string_view("https://").size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return Fail(kErrAdminAddress);
  return AdminEndpoint(std::move(base));
}

http::Client AdminEndpoint::HTTPClient(const http::Client* given, std::chrono::milliseconds timeout) {
  http::Client c = given ? *given : http::Client(http::ClientOptions{.timeout = timeout});
  c.mutable_options().redirects = http::RedirectPolicy::Never();
  return c;
}

}  // namespace plumtide::botadmin
