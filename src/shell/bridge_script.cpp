#include "shell/bridge_script.h"

#include "base/json.h"
#include "base/text.h"

namespace plumtide::shell {

namespace {

// The bridge object over a transport. The transport code sees `token` and `deliver(name,
// payload)` and defines `send(name, args)`, a promise of the reply {ok, result | error, record}.
constexpr std::string_view kObject = R"JS((() => {
  "use strict";
  const token = @TOKEN@;
  if (window.@GLOBAL@) return;
  const listeners = new Map();
  const deliver = (name, payload) => {
    for (const entry of [...(listeners.get(name) || [])]) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  };
  const failure = (text, record) => {
    const err = new Error(text);
    if (record !== undefined && record !== null) err.record = record;
    return err;
  };
@TRANSPORT@
  if (typeof send !== "function") return;
  const bridge = Object.freeze({
    call(name, args) {
      let reply;
      try {
        reply = send(String(name), args === undefined ? [] : args);
      } catch (e) {
        return Promise.reject(failure("INVALID_REQUEST: " + String(e)));
      }
      return reply.then((r) => {
        if (r.ok) return r.result;
        throw failure(r.error, r.record);
      });
    },
    on(name, handler) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = { handler };
      listeners.get(key).add(entry);
      return () => { const set = listeners.get(key); if (set) set.delete(entry); };
    },
    once(name, handler) {
      const off = bridge.on(name, (payload) => { off(); handler(payload); });
      return off;
    },
  });
  Object.defineProperty(window, "@GLOBAL@", { value: bridge, writable: false, configurable: false });
})();
)JS";

// The shell's transport: its script message handler, answered with the reply's JSON text;
// events arrive through a function that checks the token.
constexpr std::string_view kShellTransport = R"JS(  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  const send = port ? (name, args) =>
    port.postMessage(JSON.stringify({ t: token, m: name, a: JSON.stringify(args) })).then((text) => JSON.parse(text))
    : undefined;
  if (port) {
    Object.defineProperty(window, "__tideshellEvent", {
      value: (t, name, payload) => { if (t === token) deliver(name, payload); },
      writable: false, configurable: false,
    });
  })JS";

}  // namespace

std::string BridgeObjectScript(std::string_view token, std::string_view transport) {
  std::string out = text::ReplaceAll(kObject, "@TRANSPORT@", transport);
  out = text::ReplaceAll(out, "@TOKEN@", json::Quoted(token));
  return text::ReplaceAll(out, "@GLOBAL@", kBridgeGlobal);
}

std::string BridgeScript(std::string_view token) {
  return BridgeObjectScript(token, text::ReplaceAll(kShellTransport, "@HANDLER@", kMessageHandler));
}

std::string EventScript(std::string_view token, std::string_view event, std::string_view payload_json) {
  std::string payload = payload_json.empty() ? "null" : std::string(payload_json);
  return fmt::format("window.__tideshellEvent && window.__tideshellEvent({}, {}, {});", json::Quoted(token),
                     json::Quoted(event), payload);
}

}  // namespace plumtide::shell
