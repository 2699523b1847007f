// Install and the pending operations through the page's own bridge object in headless chromium:
// the test bridge host wired to the stand-alone emulator program and the real Secret Service
// keychain (scripts/with-services), so that a host killed with SIGKILL and started again on the
// same data folder and keychain finds its journal and sign-in, while the account lives on in the
// emulators.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { journalRecords, startBridgeHost, startEmulators, waitUntil } from "./harness.mjs";
import { browserForTests } from "./session.mjs";

const ACCOUNT = "c3".repeat(16);
const WORKER = "plumtide-bot";
const BUCKET = "plumtide-data";
const MODEL = { provider: "workers-ai", id: "@cf/openai/gpt-oss-120b" };
const scriptPath = `/accounts/${ACCOUNT}/workers/scripts/${WORKER}`;
const bucketsPath = `/accounts/${ACCOUNT}/r2/buckets`;

const browser = browserForTests();

// Calls one page operation through the page's bridge; gives { ok, result } or { ok: false, error, record }.
async function call(page, name, ...args) {
  return page.evaluate(
    async ([n, a]) => {
      try {
        return { ok: true, result: await window.plumtideBridge.call(`Service.${n}`, a) };
      } catch (error) {
        return { ok: false, error: error.message, record: error.record ?? null };
      }
    },
    [name, args],
  );
}

async function open(host) {
  const page = await browser.context.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => window.plumtideBridge !== undefined);
  return page;
}

const installInput = {
  workerName: WORKER,
  bucketName: BUCKET,
  telegramUserIds: [42],
  butlerModel: MODEL,
  taskModel: MODEL,
  activeChannel: "telegram",
};

describe("install and pending operations against the stand-alone emulators", () => {
  let emulators;
  const hosts = [];
  before(async () => {
    emulators = await startEmulators();
  });
  after(async () => {
    for (const host of hosts) await host.stop().catch(() => {});
    await emulators?.stop();
  });
  const start = async (options = {}) => {
    const host = await startBridgeHost({ emulators: emulators.control, systemKeychain: true, ...options });
    hosts.push(host);
    return host;
  };

  it("installs into a fresh account and leaves the whole Worker in it", async () => {
    const host = await start();
    await host.control("account", { id: ACCOUNT, name: "Ada" });
    await host.control("signin", { account: ACCOUNT, name: "Ada" });
    const page = await open(host);
    const out = await call(page, "Install", installInput);
    assert.equal(out.ok, true, out.error);
    assert.equal(out.result.state, "published");
    assert.equal(out.result.publicBaseUrl, `https://${WORKER}.plumtide-e2e.workers.dev`);
    assert.deepEqual(
      out.result.steps.map((s) => s.id),
      ["preflight", "bucket", "script", "subdomain", "public-url", "cron", "verify"],
    );

    assert.deepEqual((await host.control("buckets", { account: ACCOUNT })).names, [BUCKET]);
    const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
    assert.deepEqual(live.config.owner.telegramUserIds, [42]);
    assert.deepEqual(live.config.models.butler, MODEL);
    assert.equal(live.plain.ACTIVE_CHANNEL, "telegram");
    assert.equal(live.plain.PUBLIC_BASE_URL, `https://${WORKER}.plumtide-e2e.workers.dev`);
    assert.deepEqual(live.schedules, ["*/5 * * * *"]);
    assert.equal(live.workersDev, true);
    assert.notEqual(live.migrationTag, "");
    const types = Object.values(live.modules).sort();
    assert.deepEqual(types, ["application/javascript+module", "application/wasm"]);

    // The install selected the new deployment.
    const boot = await call(page, "BootState");
    assert.equal(boot.result.targetSelected, true);
    assert.equal(boot.result.targetName, WORKER);
    assert.deepEqual(boot.result.pending, []);
    await page.close();
  });

  it("continues a publish left unknown by a lost answer", async () => {
    const host = await start();
    await host.control("signin", { account: ACCOUNT, name: "Ada" });
    await host.control("select", { account: ACCOUNT, script: WORKER });
    const page = await open(host);
    const config = await call(page, "GetConfig");
    assert.equal(config.ok, true, config.error);
    await host.control("fault", { method: "POST", path: `${scriptPath}/deployments`, kind: "applyThenReset" });
    const published = await call(page, "PublishConfig", {
      baseFingerprint: config.result.fingerprint,
      ownerUserIds: [42, 43],
    });
    assert.equal(published.ok, false);
    assert.equal(published.record.state, "unknown");
    const id = published.record.operationId;

    const boot = await call(page, "BootState");
    assert.deepEqual(
      boot.result.pending.map((p) => [p.operationId, p.state]),
      [[id, "unknown"]],
    );
    const resumed = await call(page, "ResumeOperation", id);
    assert.equal(resumed.ok, true, resumed.error);
    assert.equal(resumed.result.state, "published");
    assert.deepEqual((await call(page, "BootState")).result.pending, []);
    const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
    assert.deepEqual(live.config.owner.telegramUserIds, [42, 43]);
    await page.close();
  });

  // Killed while the publish's first read of the live state is held: the record is "planned"
  // with nothing merged. 继续 on the page's pending card ends it "cancelled" with the text that
  // nothing was sent, not a conflict, and uploads nothing.
  it("ends a publish killed before its first read answered as cancelled from the pending card", async () => {
    const first = await start();
    await first.control("signin", { account: ACCOUNT, name: "Ada" });
    await first.control("select", { account: ACCOUNT, script: WORKER });
    const page = await open(first);
    const config = await call(page, "GetConfig");
    assert.equal(config.ok, true, config.error);
    const before = await first.control("worker", { account: ACCOUNT, script: WORKER });
    // Every settings read is held. Until the record is "planned", the ones held (the change's own
    // read, and the page's reads that may come first) are let go; a read that arrived before a
    // look at the journal found no record came before the record, so the publish's own first
    // read, which comes after it, is never let go, whatever the machine's speed.
    await first.control("fault", { method: "GET", path: `${scriptPath}/settings`, hold: true, times: -1 });
    page.evaluate((edit) => window.plumtideBridge.call("Service.PublishConfig", [edit]).catch(() => {}), {
      baseFingerprint: config.result.fingerprint,
      ownerUserIds: [42, 44],
    }).catch(() => {});
    await waitUntil(async () => {
      const { arrived } = await first.control("held");
      if (journalRecords(first).some((record) => record.state === "planned")) return true;
      await first.control("release", { upTo: arrived });
      return false;
    }, "the planned record", 60000);
    await first.kill();
    await page.close();
    await emulators.command("clearfaults");
    await emulators.command("release");

    const second = await start({ home: first.home });
    const tab = await browser.context.newPage();
    await tab.goto(second.url);
    await tab.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 30000 });
    const pending = tab.getByRole("region", { name: "有未完成的操作" });
    await pending.getByText("发布配置", { exact: true }).waitFor({ timeout: 30000 });
    await pending.getByRole("button", { name: "继续" }).click();
    const answer = tab.locator(".pending-answer");
    await answer.locator(".pending-name .badge", { hasText: "已取消" }).waitFor({ timeout: 30000 });
    assert.equal(await answer.locator(".pending-note").textContent(),
                 "这次修改在读取云端状态之前就中断了，没有向云端发送任何内容；请重新进行这次修改。");
    assert.equal(await tab.getByText(/CONFIG_CONFLICT|部署已被其他/).count(), 0);
    await pending.waitFor({ state: "detached" });
    const live = await second.control("worker", { account: ACCOUNT, script: WORKER });
    assert.equal(live.versions, before.versions);
    assert.deepEqual(live.config.owner.telegramUserIds, before.config.owner.telegramUserIds);
    await tab.close();
  });

  it("resumes an install whose host was killed during the script upload", async () => {
    const account = "d4".repeat(16);
    const first = await start();
    await first.control("account", { id: account, name: "Bo" });
    await first.control("signin", { account, name: "Bo" });
    const upload = `/accounts/${account}/workers/scripts/${WORKER}`;
    // The emulator holds the upload until the host is killed, then makes it.
    await first.control("fault", { method: "PUT", path: upload, hold: true });
    const page = await open(first);
    // The answer never comes: the host is killed while the upload is held.
    page.evaluate((input) => window.plumtideBridge.call("Service.Install", [input]).catch(() => {}), installInput).catch(() => {});
    await waitUntil(
      async () => (await first.control("requests", { method: "PUT", path: upload })).count === 1,
      "the script upload",
      20000,
    );
    await first.kill();
    await page.close();
    await emulators.command("release");

    const second = await start({ home: first.home });
    const again = await open(second);
    await waitUntil(
      async () => (await second.control("worker", { account, script: WORKER }).catch(() => null)) !== null,
      "the held upload to be made",
      30000,
    );
    const boot = await call(again, "BootState");
    assert.equal(boot.result.connection.state, "connected");
    const pending = boot.result.pending.filter((p) => p.kind === "install");
    assert.equal(pending.length, 1);
    const resumed = await call(again, "ResumeOperation", pending[0].operationId);
    assert.equal(resumed.ok, true, resumed.error);
    assert.equal(resumed.result.state, "published");
    assert.equal((await second.control("requests", { method: "POST", path: `/accounts/${account}/r2/buckets` })).count, 1);
    assert.equal((await second.control("requests", { method: "PUT", path: upload })).count, 2);
    assert.deepEqual((await call(again, "BootState")).result.pending, []);
    await again.close();
  });
});
