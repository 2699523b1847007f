// Shared pieces of the browser tests: Debian's chromium driven by playwright-core (from the
// page's npm dependencies), a loopback server for a built page, a fake bridge for pages that run
// without the service object, the test bridge host that serves the real one, and small waits and
// file readers the suites share.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = process.env.PLUMTIDE_FRONTEND_DIR || resolve(here, "../../frontend");
export const distDir = process.env.PLUMTIDE_FRONTEND_DIST || join(frontendDir, "dist");

const require = createRequire(join(frontendDir, "package.json"));
const { chromium } = require("playwright-core");

export function chromiumPath() {
  if (process.env.PLUMTIDE_CHROMIUM) return process.env.PLUMTIDE_CHROMIUM;
  const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
  const path = found.stdout.trim();
  if (!path) throw new Error("chromium not found (scripts/setup installs Debian's chromium)");
  return path;
}

// A headless chromium with a fresh profile; close() also removes the profile.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "plumtide-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1024, height: 720 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// Serves the built page on 127.0.0.1; unknown paths get index.html. Gives { url, requests, close }.
export async function serveStatic(root = distDir) {
  statSync(join(root, "index.html"));
  const requests = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    requests.push(path);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !extname(file)) file = join(root, "index.html");
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// Runs in the page before its own scripts: a bridge that answers from `scenario.answers`
// ({ Operation: { result } | { error, record } }) and records every call in window.__bridgeCalls.
// Operations without an answer fail the way an unwired service does.
function fakeBridge(scenario) {
  const calls = [];
  const handlers = new Map();
  window.__bridgeCalls = calls;
  window.__bridgeEmit = (event, payload) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
  };
  window.plumtideBridge = {
    call(name, args) {
      calls.push({ name, args });
      const answer = scenario.answers[name.replace(/^Service\./, "")];
      if (!answer) return Promise.reject(new Error("SERVICE_UNAVAILABLE: 应用服务未完成初始化"));
      if (answer.error !== undefined) {
        const error = new Error(answer.error);
        if (answer.record !== undefined) error.record = answer.record;
        return Promise.reject(error);
      }
      return Promise.resolve(answer.result ?? null);
    },
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    once(event, handler) {
      const off = this.on(event, (payload) => {
        off();
        handler(payload);
      });
      return off;
    },
  };
}

// Collects the page's uncaught errors and Content-Security-Policy refusals; a test that
// expects none asserts the list is empty.
export function watchProblems(page) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy|Refused to/i.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  return problems;
}

// Chooses "深色" in the side panel and checks that the page shows it at once.
export async function chooseDarkAppearance(page) {
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const before = await background();
  await page.getByRole("button", { name: "深色" }).click();
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.notEqual(await background(), before);
}

// Opens a new tab on `url` with the fake bridge answering from `answers`.
export async function openWithFakeBridge(context, url, answers) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.addInitScript(fakeBridge, { answers });
  await page.goto(url);
  return { page, problems, calls: () => page.evaluate(() => window.__bridgeCalls) };
}

// Starts one of the test programs that print "<name>: listening <address>" once they serve. Gives
// { child, exited, output, listening }: output() is everything it printed on stdout and stderr so
// far; listening gives the address, or fails with that output when the program ends first.
function spawnListening(program, args, env, name) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stderr.on("data", (d) => {
    output += d;
  });
  const exited = new Promise((ok) => child.on("exit", ok));
  const pattern = new RegExp(`${name}: listening (\\S+)`);
  const listening = new Promise((resolveUrl, reject) => {
    child.stdout.on("data", (d) => {
      output += d;
      const m = output.match(pattern);
      if (m) resolveUrl(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`${name} ended (${code}): ${output}`)));
  });
  return { child, exited, output: () => output, listening };
}

// Starts the stand-alone emulator program (the Cloudflare API and OAuth emulators in a process of
// their own). Gives { control, command, stop }: control is the address the bridge host's
// --emulators takes; command(action, body) runs one of the emulators' control actions directly
// (while no host runs, or after one was killed) and gives its JSON answer.
// workerd: the control action "bot" runs a deployment's bot in workerd.
export async function startEmulators({ workerd = false } = {}) {
  const program = process.env.PLUMTIDE_EMULATORS;
  if (!program) throw new Error("PLUMTIDE_EMULATORS is not set (the build registers it)");
  const { child, exited, output, listening } = spawnListening(program, workerd ? ["--workerd"] : [], {}, "emulators");
  const control = await listening;
  return {
    control,
    output,
    async command(action, body = {}) {
      const res = await fetch(new URL(`/control/${action}`, control), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`emulators ${action}: ${res.status} ${text}`);
      return JSON.parse(text);
    },
    async stop() {
      child.kill();
      await exited;
    },
  };
}

// Starts the test bridge host with a fresh HOME (its data folder lives there). Options:
// emulate (the Cloudflare API and OAuth emulators in the host), emulators (the control address of
// the stand-alone emulator program to use instead), systemKeychain (the real Secret Service
// keychain), home (a HOME left by an earlier host, kept), keychain (false: none, as on a machine without one),
// workerd (with emulate: the control action "bot" runs a deployment's bot in workerd). Gives { url, home, dataDir, control, output, stop, kill }:
// control(action, body) runs one of the host's control actions and gives its JSON answer;
// output() is everything the host printed on stdout and stderr so far; kill() ends the host with
// SIGKILL and keeps its HOME for a host started again with `home`.
export async function startBridgeHost({ emulate = false, emulators, systemKeychain = false, home: given, keychain = true, workerd = false, backupTickMs } = {}) {
  const program = process.env.PLUMTIDE_BRIDGEHOST;
  if (!program) throw new Error("PLUMTIDE_BRIDGEHOST is not set (the build registers it)");
  const home = given ?? mkdtempSync(join(tmpdir(), "plumtide-bridgehost-"));
  const args = [];
  if (emulate) args.push("--emulate");
  if (emulators) args.push("--emulators", emulators);
  if (systemKeychain) args.push("--system-keychain");
  if (!keychain) args.push("--no-keychain");
  if (workerd) args.push("--workerd");
  if (backupTickMs) args.push("--backup-tick-ms", String(backupTickMs));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "config") };
  const { child, exited, output, listening } = spawnListening(program, args, env, "bridgehost");
  const url = await listening.catch((error) => {
    if (!given) rmSync(home, { recursive: true, force: true });
    throw error;
  });
  const address = new URL(url);
  const token = address.searchParams.get("t");
  return {
    url,
    home,
    dataDir: join(home, "config", "PlumTide Bot Dev"),
    output,
    async control(action, body = {}) {
      const res = await fetch(new URL(`/__bridge/control/${action}`, address), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
        body: JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`control ${action}: ${res.status} ${text}`);
      return JSON.parse(text);
    },
    async stop() {
      child.kill();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
    async kill() {
      child.kill("SIGKILL");
      await exited;
    },
  };
}

// Polls `condition` (it may be async) every 100 ms until it holds; fails after `limit` ms,
// naming `what`.
export async function waitUntil(condition, what, limit = 30000) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// [path, contents as a latin1 string] of every file below `dir` (none when it is missing).
export function filesUnder(dir) {
  const out = [];
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const st = statSync(path);
    if (st.isDirectory()) out.push(...filesUnder(path));
    else if (st.isFile()) out.push([path, readFileSync(path).toString("latin1")]);
  }
  return out;
}

// The contents of a file that may be renamed away while it is read (null once it is gone).
function readIfThere(path) {
  try {
    return statSync(path).isFile() ? readFileSync(path, "utf8") : null;
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
}

// The text of every file in a bridge host's journal folder: its records, the temporaries of a
// write under way and the records set aside.
export function journalTexts(host) {
  const dir = join(host.dataDir, "journal");
  return readdirSync(dir)
    .map((name) => readIfThere(join(dir, name)))
    .filter((text) => text !== null);
}

// The records of a bridge host's journal, parsed, as a host started on its folder would find
// them: a record's temporary holds the record only once it has been renamed into place, so a
// host killed before that finds no record.
export function journalRecords(host) {
  const dir = join(host.dataDir, "journal");
  return readdirSync(dir)
    .filter((name) => /^[A-Za-z0-9_-]{1,128}\.json$/.test(name))
    .map((name) => readIfThere(join(dir, name)))
    .filter((text) => text !== null)
    .map((text) => JSON.parse(text));
}
