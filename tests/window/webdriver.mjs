// A small W3C WebDriver client over fetch, for WebKitWebDriver driving the windowed test host,
// with the page lookups the window suites use (by a button's name, a field's label, a heading).
import { spawn } from "node:child_process";
import { createServer } from "node:net";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
    server.on("error", fail);
  });
}

// In-page finders: each gives one element or null. Run through Execute Script, so their source
// must stand alone.
const FINDERS = {
  // A button (or link, or element with role button) whose accessible name is `name`.
  button: (name, within) => {
    const root = within ? document.querySelector(within) : document;
    if (!root) return null;
    const all = [...root.querySelectorAll("button, a, [role=button], [role=tab], summary")];
    const nameOf = (e) => (e.getAttribute("aria-label") ?? e.textContent ?? "").replace(/\s+/g, " ").trim();
    return all.find((e) => nameOf(e) === name && !e.closest("[hidden]")) ?? null;
  },
  // A form field named `name`: aria-label, a <label> around or for it, or aria-labelledby.
  field: (name, within) => {
    const root = within ? document.querySelector(within) : document;
    if (!root) return null;
    const clean = (t) => (t ?? "").replace(/\s+/g, " ").trim();
    for (const e of root.querySelectorAll("input, select, textarea")) {
      if (clean(e.getAttribute("aria-label")) === name) return e;
      const by = e.getAttribute("aria-labelledby");
      if (by && clean(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent).join(" ")) === name) return e;
    }
    for (const l of root.querySelectorAll("label")) {
      const control = l.control;
      if (!control) continue;
      const own = [...l.childNodes].filter((n) => n !== control && !n.contains?.(control)).map((n) => n.textContent).join(" ");
      if (clean(own) === name || clean(l.textContent) === name) return control;
    }
    return null;
  },
  heading: (name) =>
    [...document.querySelectorAll("h1, h2, h3, h4, h5, h6, [role=heading]")].find(
      (e) => e.textContent.replace(/\s+/g, " ").trim() === name,
    ) ?? null,
  // The innermost element whose text holds `text`.
  text: (text, within) => {
    const root = within ? document.querySelector(within) : document.body;
    if (!root) return null;
    let found = null;
    const walk = (e) => {
      if (!e.textContent.includes(text)) return;
      found = e;
      for (const c of e.children) walk(c);
    };
    walk(root);
    return found;
  },
  css: (selector) => document.querySelector(selector),
  // The first element matching `selector` whose text holds `text` ("selector|text").
  match: (both) => {
    const at = both.indexOf("|");
    const text = both.slice(at + 1);
    return [...document.querySelectorAll(both.slice(0, at))].find((e) => e.textContent.includes(text)) ?? null;
  },
};

export class WebDriver {
  // Starts WebKitWebDriver on a free loopback port; `env` is the environment of the program it
  // launches; `log(text)` receives everything the driver and the program print.
  static async start({ env, log }) {
    const port = await freePort();
    const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (d) => log(String(d)));
    child.stderr.on("data", (d) => log(String(d)));
    const exited = new Promise((ok) => child.on("exit", ok));
    const driver = new WebDriver(`http://127.0.0.1:${port}`, child, exited);
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        const status = await fetch(`${driver.base}/status`);
        if (status.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
      await new Promise((ok) => setTimeout(ok, 100));
    }
    return driver;
  }

  constructor(base, child, exited) {
    this.base = base;
    this.child = child;
    this.exited = exited;
    this.session = null;
  }

  async send(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      throw new Error(`webdriver ${method} ${path}: ${res.status} ${text}`);
    }
    if (!res.ok || doc.value?.error) {
      const e = doc.value ?? {};
      throw new Error(`webdriver ${method} ${path}: ${e.error ?? res.status}: ${e.message ?? text}`);
    }
    return doc.value;
  }

  cmd(method, path, body) {
    return this.send(method, `/session/${this.session}${path}`, body);
  }

  // A session on the program at `binary` with `args`.
  async open(binary, args = []) {
    const value = await this.send("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    this.session = value.sessionId;
    return value.capabilities;
  }

  async close() {
    if (this.session) {
      await this.send("DELETE", `/session/${this.session}`).catch(() => {});
      this.session = null;
    }
    this.child.kill();
    await this.exited;
  }

  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // Runs an async function in the page; gives what it resolves to (a rejection becomes an error).
  async executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
    const out = await this.cmd("POST", "/execute/async", { script, args });
    if (!out.ok) throw new Error(out.error);
    return out.value;
  }

  // Waits until `fn` in the page gives a truthy value; gives that value.
  async waitFor(fn, args = [], { timeout = 30000, what = String(fn) } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.execute(fn, ...args).catch(() => null);
      if (value) return value;
      if (Date.now() > deadline) {
        const text = await this.pageText().catch(() => "");
        throw new Error(`timed out waiting for ${what}\n--- page text ---\n${text}`);
      }
      await new Promise((ok) => setTimeout(ok, 150));
    }
  }

  // Waits for one of the finders above; gives the element's reference.
  async find(kind, name, { within, timeout } = {}) {
    const found = await this.waitFor(FINDERS[kind], [name, within], { timeout, what: `${kind} "${name}"` });
    return found[ELEMENT];
  }

  async has(kind, name, within) {
    return Boolean(await this.execute(FINDERS[kind], name, within));
  }

  async click(kind, name, options) {
    const id = await this.find(kind, name, options);
    await this.cmd("POST", `/element/${id}/click`, {});
  }

  async type(name, text, options) {
    const id = await this.find("field", name, options);
    await this.cmd("POST", `/element/${id}/clear`, {});
    await this.cmd("POST", `/element/${id}/value`, { text });
  }

  async property(kind, name, property, options) {
    const id = await this.find(kind, name, options);
    return this.cmd("GET", `/element/${id}/property/${property}`);
  }

  async choose(name, value, options) {
    const id = await this.find("field", name, options);
    await this.execute(
      (e, v) => {
        const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
        setter.call(e, v);
        e.dispatchEvent(new Event("change", { bubbles: true }));
      },
      { [ELEMENT]: id },
      value,
    );
  }

  waitText(text, options) {
    return this.find("text", text, options);
  }

  pageText() {
    return this.execute(() => document.body.innerText);
  }

  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  setSize(width, height) {
    return this.cmd("POST", "/window/rect", { width, height });
  }

  // Presses `keys` together and lets them go (W3C key values: "\uE009" is Control).
  pressKeys(...keys) {
    const down = keys.map((value) => ({ type: "keyDown", value }));
    const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
    return this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  }

  // The text of the prompt the page shows (a leave-page question included), or null without one.
  async alertText() {
    try {
      return await this.cmd("GET", "/alert/text");
    } catch (error) {
      if (/no such alert/.test(error.message)) return null;
      throw error;
    }
  }

  // Answers the prompt: true accepts it, false dismisses it.
  answerAlert(accept) {
    return this.cmd("POST", accept ? "/alert/accept" : "/alert/dismiss", {});
  }

  // One page call through the window's own bridge: { ok, value } or { ok: false, error }.
  call(name, ...args) {
    return this.executeAsync(
      (n, a) =>
        window.plumtideBridge.call(n, a).then(
          (value) => ({ ok: true, value: value ?? null }),
          (e) => ({ ok: false, error: String(e && e.message || e) }),
        ),
      name,
      args,
    );
  }
}
