// The bridge host with --workerd (or the stand-alone emulator program with it): a deployment of
// the emulated account runs as a real bot in workerd, over https with the host's test CA, and
// follows every later deployment (a new ADMIN_TOKEN reaches it), so the page's backup and MCP
// calls can reach it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";

import { startBridgeHost, startEmulators } from "./harness.mjs";

// One request to the bot, trusting only the host's CA.
function call(base, ca, path, token) {
  return new Promise((resolve, reject) => {
    const headers = token ? { Authorization: `Bearer ${token}`, "X-Backup-Op": "" } : {};
    const req = request(new URL(path, base), { ca, headers }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

test("a deployment's bot runs in workerd and follows its deployments", async () => {
  const host = await startBridgeHost({ emulate: true, workerd: true });
  try {
    const account = "0123456789abcdef0123456789abcdef";
    const target = { account, script: "plumtide-bot" };
    await host.control("account", { id: account, name: "Main" });
    const bot = await host.control("bot", target);
    assert.match(bot.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.match(bot.caPem, /BEGIN CERTIFICATE/);

    const deploy = (token) =>
      host.control("deploy", {
        ...target,
        config: { owner: { telegramUserIds: [7] } },
        secrets: { ADMIN_TOKEN: token },
        vars: { ACTIVE_CHANNEL: "telegram", PUBLIC_BASE_URL: bot.url },
      });
    const first = "a".repeat(64);
    const second = "b".repeat(64);
    await deploy(first);
    assert.deepEqual(await call(bot.url, bot.caPem, "/admin/mcp/status", first), { status: 200, body: '{"servers":[]}' });
    assert.equal((await call(bot.url, bot.caPem, "/admin/backup/info", first)).status, 409);
    assert.equal((await call(bot.url, bot.caPem, "/admin/mcp/status")).status, 401);

    await deploy(second);
    assert.equal((await call(bot.url, bot.caPem, "/admin/mcp/status", first)).status, 401);
    assert.equal((await call(bot.url, bot.caPem, "/admin/mcp/status", second)).status, 200);

    // Another deployment cannot take the running bot's place.
    await assert.rejects(host.control("bot", { account, script: "other" }), /another deployment/);
  } finally {
    await host.stop();
  }
});

test("the stand-alone emulators keep the bot running while the bridge host restarts", async () => {
  const emulators = await startEmulators({ workerd: true });
  let host = await startBridgeHost({ emulators: emulators.control });
  try {
    const account = "0123456789abcdef0123456789abcdef";
    const target = { account, script: "plumtide-bot" };
    await host.control("account", { id: account, name: "Main" });
    const bot = await host.control("bot", target);
    const token = "c".repeat(64);
    await host.control("deploy", {
      ...target,
      config: { owner: { telegramUserIds: [7] } },
      secrets: { ADMIN_TOKEN: token },
      vars: { PUBLIC_BASE_URL: bot.url },
    });
    assert.equal((await call(bot.url, bot.caPem, "/admin/mcp/status", token)).status, 200);
    await host.kill();
    host = await startBridgeHost({ emulators: emulators.control, home: host.home });
    assert.deepEqual(await host.control("bot", target), bot);
    assert.equal((await call(bot.url, bot.caPem, "/admin/mcp/status", token)).status, 200);
  } finally {
    await host.stop();
    await emulators.stop();
  }
});
