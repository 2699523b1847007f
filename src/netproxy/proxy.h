// Proxy selection for every outside HTTP request: the standard proxy environment variables when
// they name an HTTP or HTTPS proxy, otherwise the system proxy settings, read again at most every
// 30 seconds. The proxy function that Install puts on the transport may be called from any
// number of threads at once; a stale read of the system settings runs under the cache's mutex
// while other requests wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/transport.h"
#include "http/url.h"

namespace plumtide::netproxy {

// The system proxy settings as the program uses them. URLs are "scheme://host:port".
struct Settings {
  std::optional<std::string> HTTP;   // for http requests
  std::optional<std::string> HTTPS;  // for https requests
  std::optional<std::string> SOCKS;  // for any request the two above do not serve
  std::vector<std::string> Exceptions;  // hosts and ranges that never go through a proxy

  // The proxy for a request URL, or none for a direct connection.
  std::optional<std::string> ProxyFor(const http::URLParts& url) const;
  std::optional<std::string> ProxyFor(std::string_view url) const;

  bool operator==(const Settings&) const = default;
};

// Settings from the text that "scutil --proxy" prints.
Settings ParseScutil(std::string_view text);

// Whether a host never goes through a proxy of the system settings.
bool bypass(std::string_view host, const std::vector<std::string>& exceptions);

using ReadFunc = std::function<Settings()>;
// The value of an environment variable, "" when unset.
using EnvFunc = std::function<std::string(const char* name)>;
using ClockFunc = std::function<std::chrono::steady_clock::time_point()>;

// The proxy function over `read`; the environment is read once, here. env and clock default to
// the process environment and the steady clock.
http::ProxyFunc newProxyFunc(ReadFunc read, EnvFunc env = nullptr, ClockFunc clock = nullptr);

// The current system settings; empty (direct) on any failure. On macOS they come from
// "/usr/sbin/scutil --proxy"; elsewhere from the desktop's proxy settings (GSettings
// "org.gnome.system.proxy") when they are available.
Settings readSystemSettings();
// The settings printed by an scutil-like command, run with a 2-second limit; empty on failure.
Settings readScutilSettings(const std::string& command);

// Gives the transport the proxy function over readSystemSettings. Called once at start-up,
// before any client is made.
void Install(http::Transport& transport = http::DefaultTransport());

}  // namespace plumtide::netproxy
