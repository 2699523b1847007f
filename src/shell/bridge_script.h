// The page side of the shell's bridge: the script placed in the page's top frame before any of
// the page's own scripts. It defines `window.plumtideBridge` (call, on, once) over the shell's
// message handler; every message carries the per-process token that only this script knows, so
// messages from any other frame are refused.
#pragma once

#include <string>
#include <string_view>

namespace plumtide::shell {

inline constexpr std::string_view kBridgeGlobal = "plumtideBridge";
inline constexpr std::string_view kMessageHandler = "tideshell";

std::string BridgeScript(std::string_view token);
// The same object over another transport (the test bridge host's HTTP one): `transport` is
// JavaScript that sees `token` and `deliver(name, payload)` and defines `send(name, args)`, a
// promise of the reply {ok, result} or {ok: false, error, record}.
std::string BridgeObjectScript(std::string_view token, std::string_view transport);
// JavaScript that delivers one event to the page's subscribers.
std::string EventScript(std::string_view token, std::string_view event, std::string_view payload_json);

}  // namespace plumtide::shell
