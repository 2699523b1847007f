#include "http/url.h"

#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace plumtide::http {

std::string URLParts::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

std::string URLParts::Origin() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (!port.empty()) out += ":" + port;
  return out;
}

Expected<URLParts> ParseURL(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Fail(fmt::format("http: invalid URL {}: {}", text::Quote(text::Capped(url)), r.error().message()));
  const boost::urls::url_view& u = *r;
  URLParts p;
  p.scheme = text::ToLowerASCII(u.scheme());
  if (u.has_authority()) {
    p.host = std::string(u.host_address());  // an IPv6 literal comes without brackets
    if (u.has_port()) p.port = std::string(u.port());
  }
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  p.query = std::string(u.encoded_query());
  p.has_fragment = u.has_fragment();
  return p;
}

Expected<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(fmt::format("http: invalid URL {}: {}", text::Quote(text::Capped(base)), b.error().message()));
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) {
    return Fail(fmt::format("http: invalid redirect location {}: {}", text::Quote(text::Capped(reference)),
                            ref.error().message()));
  }
  boost::urls::url out;
  auto rr = boost::urls::resolve(*b, *ref, out);
  if (!rr) {
    return Fail(fmt::format("http: cannot resolve redirect location {}: {}", text::Quote(text::Capped(reference)),
                            rr.error().message()));
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace plumtide::http
