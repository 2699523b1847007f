// The proxy environment variables, with their common meaning: HTTPS_PROXY for https requests,
// HTTP_PROXY for http ones (not in a CGI program), loopback always direct, NO_PROXY exceptions.
#include <memory>
#include <vector>

#include "base/text.h"
#include "netproxy/internal.h"

namespace plumtide::netproxy {

namespace {

// One NO_PROXY name. For example, example.com:8080 is kept as suffix .example.com, port 8080 and
// match_host true, while *.example.com has match_host false and so covers subdomains only.
struct DomainMatch {
  std::string suffix;  // begins with "."
  std::string port;    // "" for any
  bool match_host;     // the name itself matches too
};

struct IPMatch {
  IPAddr ip;
  std::string port;
};

struct EnvConfig {
  std::string http_proxy;
  std::string https_proxy;
  bool cgi = false;
  bool all = false;  // NO_PROXY "*"
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;
};

// An upper-case variable that is set but empty counts as unset, so the lower-case one is then
// used.
std::string First(const EnvFunc& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// "host:port" or "[v6]:port" into its parts; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as fe80::1, which has no
  // port to split off.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

void ParseNoProxy(std::string_view no_proxy, EnvConfig& cfg) {
  for (const std::string& raw : text::Split(no_proxy, ',')) {
    std::string p = text::ToLowerASCII(text::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      cfg.all = true;
      // The rest of the list cannot matter once everything goes direct.
      return;
    }
    if (auto cidr = ParseCIDR(p)) {
      cfg.cidrs.push_back(*cidr);
      continue;
    }
    std::string host, port;
    if (SplitHostPort(p, host, port)) {
      // An entry like :8080 names no host; skipping it also keeps host.front() below from reading
      // an empty string.
      if (host.empty()) continue;
    } else {
      host = p;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (auto ip = ParseIP(host)) {
      cfg.ips.push_back({*ip, port});
      continue;
    }
    if (text::HasPrefix(host, "*.")) host = host.substr(1);
    bool match_host = false;
    if (host.front() != '.') {
      match_host = true;
      host = "." + host;
    }
    cfg.domains.push_back({host, port, match_host});
  }
}

// Ranges and IP entries are tested only when the URL's host is an address literal. Names are not
// resolved here, so a name that points into an excepted range still uses the proxy unless a domain
// entry matches it.
bool UseProxy(const EnvConfig& cfg, const http::URLParts& url) {
  if (cfg.all) return false;
  std::string host = text::ToLowerASCII(url.host);
  std::string port = url.PortOrDefault();
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip) {
    if (IsLoopback(*ip)) return false;
    for (const CIDR& c : cfg.cidrs) {
      if (c.Contains(*ip)) return false;
    }
    for (const IPMatch& m : cfg.ips) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : cfg.domains) {
    // The leading dot in the suffix makes .example.com match a.example.com but not badexample.com;
    // the bare name needs match_host.
    bool name = text::HasSuffix(host, m.suffix) ||
                (m.match_host && host == std::string_view(m.suffix).substr(1));
    if (name && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

// A value without a scheme names an http proxy.
std::string ProxyURL(const std::string& value) {
  return value.find("://") == std::string::npos ? "http://" + value : value;
}

}  // namespace

std::optional<http::ProxyFunc> environmentProxyFunc(const EnvFunc& env) {
  // Copies of the returned function share this object, and nothing changes it once the function is
  // built, so calls need no lock.
  auto cfg = std::make_shared<EnvConfig>();
  cfg->http_proxy = First(env, "HTTP_PROXY", "http_proxy");
  cfg->https_proxy = First(env, "HTTPS_PROXY", "https_proxy");
  // NO_PROXY alone is not enough: returning none here lets newProxyFunc go on to the system
  // settings.
  if (cfg->http_proxy.empty() && cfg->https_proxy.empty()) return std::nullopt;
  // A CGI server sets REQUEST_METHOD and passes a request's Proxy header as HTTP_PROXY, so that
  // value may come from the client and not from the configuration.
  cfg->cgi = !env("REQUEST_METHOD").empty();
  ParseNoProxy(First(env, "NO_PROXY", "no_proxy"), *cfg);
  return http::ProxyFunc([cfg](const http::URLParts& url) -> std::optional<std::string> {
    std::string proxy;
    if (url.scheme == "https") {
      proxy = cfg->https_proxy;
    } else if (url.scheme == "http" && !cfg->cgi) {
      proxy = cfg->http_proxy;
    }
    if (proxy.empty() || !UseProxy(*cfg, url)) return std::nullopt;
    return ProxyURL(proxy);
  });
}

}  // namespace plumtide::netproxy
