// The system settings' rules: ParseScutil, bypass and ProxyFor; the cache and Install.
#include "netproxy/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "netproxy/internal.h"

namespace plumtide::netproxy {

// --- IP addresses ---------------------------------------------------------------------------

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IPAddr out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

namespace {
bool IsV4(const IPAddr& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}
}  // namespace

bool IsLoopback(const IPAddr& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool CIDR::Contains(const IPAddr& ip) const {
  for (int i = 0; i < 16; ++i) {
    int left = bits - i * 8;
    if (left <= 0) return true;
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  // Digits only and at most three of them, so atoi below can neither fail nor overflow.
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int n = std::atoi(std::string(len).c_str());
  bool v4 = addr.find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // An IPv4 length is counted after the 96 bits that mark a mapped address, so /8 becomes 104.
  return CIDR{*ip, v4 ? n + 96 : n};
}

// --- The system settings --------------------------------------------------------------------

Settings ParseScutil(std::string_view text) {
  // Values are gathered first and the URLs built after the loop, so the order in which the Enable,
  // Proxy and Port lines are printed does not matter.
  std::map<std::string, std::string> values;
  Settings out;
  bool in_list = false;
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() >= kMaxLine) break;  // what was read so far counts
    std::string_view line = text::TrimSpace(raw);
    size_t sep = line.find(" : ");
    // Inside the array, a line such as "0 : *.local" adds *.local and drops its index; nothing is
    // stored in values until the closing brace.
    if (in_list) {
      if (line == "}") {
        in_list = false;
      } else if (sep != std::string_view::npos) {
        out.Exceptions.emplace_back(text::TrimSpace(line.substr(sep + 3)));
      }
      continue;
    }
    if (sep == std::string_view::npos) continue;
    std::string key(text::TrimSpace(line.substr(0, sep)));
    std::string_view value = text::TrimSpace(line.substr(sep + 3));
    if (key == "ExceptionsList" && text::HasPrefix(value, "<array>")) {
      in_list = true;
      continue;
    }
    values[key] = std::string(value);
  }
  // With prefix HTTP this reads HTTPEnable, HTTPProxy and HTTPPort; unless the first is "1" and
  // the others are non-empty, there is no proxy.
  auto proxy_url = [&](const std::string& prefix, const std::string& scheme) -> std::optional<std::string> {
    auto get = [&](const std::string& k) {
      auto it = values.find(prefix + k);
      return it == values.end() ? std::string() : it->second;
    };
    if (get("Enable") != "1") return std::nullopt;
    std::string host = get("Proxy");
    std::string port = get("Port");
    if (host.empty() || port.empty()) return std::nullopt;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + "://" + host + ":" + port;
  };
  out.HTTP = proxy_url("HTTP", "http");
  out.HTTPS = proxy_url("HTTPS", "http");
  out.SOCKS = proxy_url("SOCKS", "socks5");
  return out;
}

bool bypass(std::string_view host_in, const std::vector<std::string>& exceptions) {
  std::string_view h = host_in;
  // A fully qualified name may end in a dot; "example.com." must match an entry for example.com.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string host = text::ToLowerASCII(h);
  if (host.empty() || host == "localhost") return true;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;
  for (const std::string& raw : exceptions) {
    std::string e = text::ToLowerASCII(text::TrimSpace(raw));
    if (e.empty()) continue;
    // An entry with a slash is treated only as a range: it applies to address literals, and one
    // that does not parse is ignored.
    if (e.find('/') != std::string::npos) {
      auto cidr = ParseCIDR(e);
      if (cidr && ip && cidr->Contains(*ip)) return true;
      continue;
    }
    if (text::HasPrefix(e, "*.")) {
      // substr(1) keeps the dot, so *.local matches printer.local but not local itself.
      if (text::HasSuffix(host, e.substr(1))) return true;
      continue;
    }
    if (text::HasPrefix(e, ".")) {
      if (text::HasSuffix(host, e)) return true;
      continue;
    }
    // Unlike a plain NO_PROXY name, a plain entry here covers the exact host and no subdomains.
    if (host == e) return true;
  }
  return false;
}

std::optional<std::string> Settings::ProxyFor(const http::URLParts& url) const {
  if (url.scheme.empty() && url.host.empty()) return std::nullopt;
  if (bypass(url.host, Exceptions)) return std::nullopt;
  std::optional<std::string> p;
  if (url.scheme == "http") p = HTTP;
  if (url.scheme == "https") p = HTTPS;
  // Also the fallback when the scheme's own proxy is unset.
  if (!p) p = SOCKS;
  return p;
}

std::optional<std::string> Settings::ProxyFor(std::string_view url) const {
  auto parts = http::ParseURL(url);
  if (!parts) return std::nullopt;
  return ProxyFor(*parts);
}

// --- The proxy function ---------------------------------------------------------------------

namespace {

// Reads the system settings at most once per 30 seconds; callers meanwhile wait for the read.
class SystemCache {
 public:
  SystemCache(ReadFunc read, ClockFunc clock) : read_(std::move(read)), clock_(std::move(clock)) {}

  // Returns a copy made under the lock, so a caller's settings do not change when another thread
  // refreshes them.
  Settings Get() {
    std::lock_guard lock(mu_);
    if (!read_at_ || clock_() - *read_at_ > std::chrono::seconds(30)) {
      settings_ = read_ ? read_() : Settings{};
      // Stamped after the read, so the time it took does not count towards the 30 seconds. An
      // empty result is kept as long as any other.
      read_at_ = clock_();
    }
    return settings_;
  }

 private:
  ReadFunc read_;
  ClockFunc clock_;
  std::mutex mu_;
  Settings settings_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace

http::ProxyFunc newProxyFunc(ReadFunc read, EnvFunc env, ClockFunc clock) {
  if (!env) {
    env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  }
  // A proxy from the environment wins outright: the system settings are then never read, and read
  // and clock go unused.
  if (auto fn = environmentProxyFunc(env)) return std::move(*fn);
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // The mutex makes the cache uncopyable, so copies of the function share it through the pointer.
  auto cache = std::make_shared<SystemCache>(std::move(read), std::move(clock));
  return [cache](const http::URLParts& url) { return cache->Get().ProxyFor(url); };
}

void Install(http::Transport& transport) { transport.SetProxyFunc(newProxyFunc(readSystemSettings)); }

}  // namespace plumtide::netproxy
