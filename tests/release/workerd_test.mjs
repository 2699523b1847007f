// The built release in a real Workers runtime (workerd from bot/node_modules):
//   node workerd_test.mjs <workerd binary> <release tree>
// 1. The bot's modules load as the manifest describes them (entrypoint, WebAssembly module, the
//    Durable Object classes the manifest binds, the JSON configuration binding), and every
//    request is answered with a plain 404.
// 2. The image module's `halve` averages 2x2 RGBA blocks (a tester worker imports image.wasm).
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import assert from "node:assert/strict";

const [workerd, tree] = process.argv.slice(2).map((p) => resolve(p));
const manifest = JSON.parse(readFileSync(join(tree, "bundle/manifest.json"), "utf8"));
const modulesDir = join(tree, "bundle/modules");
const dir = mkdtempSync(join(tmpdir(), "plumtide-workerd-"));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// capnp embeds files relative to the config, so the modules are copied beside it.
for (const { path } of manifest.files) {
  mkdirSync(dirname(join(dir, "modules", path)), { recursive: true });
  copyFileSync(join(modulesDir, path), join(dir, "modules", path));
}

function moduleEntry(path) {
  const file = `modules/${path}`;
  if (path.endsWith(".wasm")) return `(name = "${path}", wasm = embed "${file}")`;
  if (path.endsWith(".js")) return `(name = "${path}", esModule = embed "${file}")`;
  throw new Error(`no module type for ${path}`);
}

function botConfig(port) {
  const t = manifest.resourceTemplate;
  // The entrypoint comes first: workerd takes the first module as the main one.
  const paths = [manifest.entrypoint, ...manifest.files.map((f) => f.path).filter((p) => p !== manifest.entrypoint)];
  const bindings = [
    ...t.durableObjects.map((d) => `(name = "${d.name}", durableObjectNamespace = "${d.className}")`),
    `(name = "${t.configBinding.name}", json = "{}")`,
    ...t.plainVars.map((v) => `(name = "${v}", text = "")`),
  ];
  const namespaces = t.durableObjects.map((d) => `(className = "${d.className}", uniqueKey = "${d.className}", enableSql = true)`);
  return `using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [ (name = "bot", worker = .bot) ],
  sockets = [ (name = "http", address = "127.0.0.1:${port}", http = (), service = "bot") ],
);
const bot :Workerd.Worker = (
  modules = [ ${paths.map(moduleEntry).join(", ")} ],
  bindings = [ ${bindings.join(", ")} ],
  durableObjectNamespaces = [ ${namespaces.join(", ")} ],
  durableObjectStorage = (inMemory = void),
  compatibilityDate = "${manifest.compatibility.date}",
  compatibilityFlags = [ ${manifest.compatibility.flags.map((f) => `"${f}"`).join(", ")} ],
);
`;
}

const imageTester = `import image from "image.wasm";
export default {
  async test() {
    const lib = new WebAssembly.Instance(image, {}).exports;
    const mem = new Uint8Array(lib.memory.buffer);
    // 4x2 RGBA source at 0: two 2x2 blocks.
    const src = [
      10, 20, 30, 255,  12, 22, 32, 255,   0, 0, 0, 0,   255, 255, 255, 255,
      14, 24, 34, 255,  16, 26, 36, 253,   1, 1, 1, 1,   255, 255, 255, 255,
    ];
    mem.set(src, 0);
    const n = lib.halve(0, 4, 2, 1024);
    if (n !== 8) throw new Error("halve wrote " + n + " bytes, want 8");
    const got = Array.from(mem.slice(1024, 1032));
    const want = [13, 23, 33, 255, 128, 128, 128, 128];
    if (got.join() !== want.join()) throw new Error("halve gave " + got + ", want " + want);
  },
};
`;

function testerConfig() {
  return `using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [ (name = "image", worker = (
    modules = [ (name = "tester.js", esModule = embed "tester.js"),
                (name = "image.wasm", wasm = embed "modules/image.wasm") ],
    compatibilityDate = "${manifest.compatibility.date}",
  )) ],
);
`;
}

function run(args) {
  return new Promise((done, fail) => {
    const child = spawn(workerd, args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    child.on("error", fail);
    child.on("exit", (code) => done({ code, output }));
  });
}

async function waitForServer(port, child) {
  for (let i = 0; i < 100; i++) {
    try {
      return await fetch(`http://127.0.0.1:${port}/`);
    } catch {
      if (child.exitCode !== null) throw new Error("workerd exited");
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error("workerd did not answer");
}

let failed = false;
try {
  const port = await freePort();
  writeFileSync(join(dir, "bot.capnp"), botConfig(port));
  const child = spawn(workerd, ["serve", "bot.capnp"], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  let serveOutput = "";
  child.stdout.on("data", (chunk) => (serveOutput += chunk));
  child.stderr.on("data", (chunk) => (serveOutput += chunk));
  child.on("error", (err) => console.error(err));
  try {
    const first = await waitForServer(port, child);
    assert.equal(first.status, 404);
    for (const [method, path] of [["GET", "/"], ["POST", "/admin/backup"], ["GET", "/telegram/webhook?x=1"]]) {
      const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, body: method === "POST" ? "{}" : undefined });
      assert.equal(res.status, 404, `${method} ${path}`);
      assert.equal(res.headers.get("content-type"), "text/plain; charset=utf-8");
      assert.equal(await res.text(), "Not Found\n");
    }
    // workerd only warns when a bound Durable Object class is not exported.
    assert.doesNotMatch(serveOutput, /no such Durable Object class/, serveOutput);
  } finally {
    child.kill("SIGTERM");
    if (serveOutput) console.log(serveOutput.trim());
  }

  writeFileSync(join(dir, "tester.js"), imageTester);
  writeFileSync(join(dir, "image.capnp"), testerConfig());
  const result = await run(["test", "image.capnp"]);
  if (result.code !== 0) throw new Error(`image module test failed:\n${result.output}`);
  console.log("workerd: bot answers 404, image module halves");
} catch (err) {
  console.error(err);
  failed = true;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
