// Module-internal pieces of the proxy choice: IP addresses and CIDR ranges, and the environment
// rules. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "netproxy/proxy.h"

namespace plumtide::netproxy {

// An address in 16-byte form; IPv4 as an IPv4-mapped IPv6 address.
using IPAddr = std::array<uint8_t, 16>;

std::optional<IPAddr> ParseIP(std::string_view text);
bool IsLoopback(const IPAddr& ip);

struct CIDR {
  IPAddr net;
  int bits;  // over the 16-byte form
  bool Contains(const IPAddr& ip) const;
};
// "a.b.c.d/n" or "v6addr/n" with a whole address; nothing else.
std::optional<CIDR> ParseCIDR(std::string_view text);

// The proxy function of the environment variables (read once through env), or none when neither
// HTTP_PROXY nor HTTPS_PROXY (in either case) is set.
std::optional<http::ProxyFunc> environmentProxyFunc(const EnvFunc& env);

}  // namespace plumtide::netproxy
