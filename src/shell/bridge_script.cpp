#include "shell/bridge_script.h"

#include "base/json.h"
#include "base/text.h"

namespace plumtide::shell {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const token = @TOKEN@;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!port || window.@GLOBAL@) return;
  const listeners = new Map();
  const failure = (text, record) => {
    const err = new Error(text);
    if (record !== undefined && record !== null) err.record = record;
    return err;
  };
  const bridge = Object.freeze({
    call(name, args) {
      let text;
      try {
        text = JSON.stringify({ t: token, m: String(name), a: JSON.stringify(args === undefined ? [] : args) });
      } catch (e) {
        return Promise.reject(failure("INVALID_REQUEST: " + String(e)));
      }
      return port.postMessage(text).then((reply) => {
        const r = JSON.parse(reply);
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
  Object.defineProperty(window, "__tideshellEvent", {
    value: (t, name, payload) => {
      if (t !== token) return;
      for (const entry of [...(listeners.get(name) || [])]) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false,
  });
})();
)JS";

}  // namespace

std::string BridgeScript(std::string_view token) {
  std::string out(kScript);
  out = text::ReplaceAll(out, "@TOKEN@", json::Quoted(token));
  out = text::ReplaceAll(out, "@HANDLER@", kMessageHandler);
  out = text::ReplaceAll(out, "@GLOBAL@", kBridgeGlobal);
  return out;
}

std::string EventScript(std::string_view token, std::string_view event, std::string_view payload_json) {
  std::string payload = payload_json.empty() ? "null" : std::string(payload_json);
  return fmt::format("window.__tideshellEvent && window.__tideshellEvent({}, {}, {});", json::Quoted(token),
                     json::Quoted(event), payload);
}

}  // namespace plumtide::shell
