// The checks made before anything is sent: the API path and the redirect rule.
#include <fmt/format.h>

#include "base/text.h"
#include "cloudflare/internal.h"

namespace plumtide::cloudflare {

namespace {

bool HasControl(std::string_view s, bool space_too) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || (space_too && c == ' ')) return true;
  }
  return false;
}

bool HasDotSegment(std::string_view path) {
  for (const std::string& seg : text::Split(path, '/')) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

}  // namespace

bool validAPIPath(std::string_view path) {
  return path == "/accounts" || (path.size() > 9 && text::HasPrefix(path, "/accounts/")) ||
         (path.size() > 5 && text::HasPrefix(path, "/user/"));
}

Status validatePath(std::string_view path) {
  const std::string q = text::Quote(path);
  if (!validAPIPath(path)) {
    return Fail(fmt::format(
        "cloudflare: path {} must be /accounts, start with /accounts/ or start with /user/", q));
  }
  // A relative reference that parses: no control characters, only whole percent escapes.
  auto decoded = percentDecode(path);
  if (!decoded || HasControl(path, false)) return Fail(fmt::format("cloudflare: invalid path {}", q));
  if (path.find_first_of("?#") != std::string_view::npos) {
    return Fail(fmt::format(
        "cloudflare: path {} must not contain a scheme, host, query or fragment", q));
  }
  for (std::string_view form : {path, std::string_view(*decoded)}) {
    if (!validAPIPath(form)) return Fail(fmt::format("cloudflare: path {} escapes the API prefix", q));
    if (form.find("//") != std::string_view::npos || form.find('\\') != std::string_view::npos) {
      return Fail(fmt::format("cloudflare: path {} contains an empty or backslash segment", q));
    }
    if (HasDotSegment(form)) {
      return Fail(fmt::format("cloudflare: path {} contains a dot or parent segment", q));
    }
    if (HasControl(form, true)) {
      return Fail(fmt::format("cloudflare: path {} contains whitespace or a control character", q));
    }
  }
  return Ok();
}

Status checkRedirect(const http::RedirectHop& next, std::span<const http::RedirectHop> via,
                     const std::function<std::string(std::string_view)>& hide) {
  if (via.empty()) return Ok();
  const http::RedirectHop& first = via.front();
  if (first.method != "GET") {
    return Fail(WithCause(fmt::format("{} for {}", ErrRedirectMethod.Text(), first.method),
                          ErrRedirectMethod));
  }
  if (via.size() >= 10) return Fail(ErrTooManyRedirects);
  auto host_port = [](const http::URLParts& p) {
    std::string h = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    return p.port.empty() ? h : h + ":" + p.port;
  };
  std::string next_host = host_port(next.parts);
  if (!text::EqualFoldASCII(next_host, host_port(first.parts)) ||
      next.parts.scheme != first.parts.scheme) {
    return Fail(WithCause(fmt::format("{} to {}", ErrRedirectCrossOrigin.Text(), hide(next_host)),
                          ErrRedirectCrossOrigin));
  }
  auto decoded = percentDecode(next.parts.path);
  std::string path = decoded ? *decoded : next.parts.path;
  auto inside = [](std::string_view p) {
    return p == kAPIPrefix || text::HasPrefix(p, std::string(kAPIPrefix) + "/");
  };
  if (!inside(path) || !inside(next.parts.path) || HasDotSegment(path)) {
    return Fail(WithCause(fmt::format("{} to {}", ErrRedirectOutsidePrefix.Text(), hide(path)),
                          ErrRedirectOutsidePrefix));
  }
  return Ok();
}

}  // namespace plumtide::cloudflare
