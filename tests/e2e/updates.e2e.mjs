// The updates page in headless chromium through the test bridge host with the Cloudflare API
// emulator in the host and the real service object, lifecycle, publish service and Cloudflare
// client behind the page: a Worker of an older release upgraded by the script upload (migrations
// pending) and one whose migrations are current upgraded by a version publish.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { journalRecords, launchBrowser, startBridgeHost, waitUntil } from "./harness.mjs";
import { openScreen } from "./session.mjs";

const ACCOUNT = "d5".repeat(16);
const MODEL = { provider: "workers-ai", id: "@cf/openai/gpt-oss-120b" };
const CONFIG = { schemaVersion: 1, owner: { telegramUserIds: [7] }, models: { butler: MODEL, task: MODEL }, mcpServers: [] };

let browser;
let host;
before(async () => {
  browser = await launchBrowser();
  host = await startBridgeHost({ emulate: true });
  await host.control("account", { id: ACCOUNT, name: "Ada" });
  await host.control("signin", { account: ACCOUNT, name: "Ada" });
});
after(async () => {
  await host?.stop();
  await browser?.close();
});

async function seedAndSelect(script, version, migrationTag) {
  await host.control("deploy", {
    account: ACCOUNT, script, config: CONFIG, version, migrationTag, vars: { ACTIVE_CHANNEL: "telegram" },
  });
  await host.control("select", { account: ACCOUNT, script });
}

async function openUpdates(viewport) {
  const tab = await openScreen(browser, host, "更新", { viewport });
  return { ...tab, cloud: tab.page.getByRole("region", { name: "云端服务" }) };
}

async function upgradeThroughThePage(page, cloud, from) {
  await cloud.getByText("有新版本", { exact: true }).waitFor();
  await cloud.getByText(`当前 ${from} → 可用 0.1.8`).waitFor();
  await cloud.getByRole("button", { name: "升级" }).click();
  const dialog = page.getByRole("dialog", { name: "升级前确认" });
  await dialog.getByText(`从 ${from} 升级到 0.1.8，保留资源和数据。`).waitFor();
  await dialog.getByRole("button", { name: "确认升级" }).click();
  await cloud.getByText("升级结果").waitFor({ timeout: 60000 });
  await cloud.getByText("已发布，接着验证收发。").waitFor();
  // The availability is read again: the Worker now runs the embedded release.
  await cloud.getByText("已是最新", { exact: true }).waitFor();
  await cloud.getByText("当前 0.1.8 → 可用 0.1.8").waitFor();
}

describe("updates page", () => {
  it("upgrades a Worker with pending migrations by the script upload", async () => {
    await seedAndSelect("plumtide-old", "0.1.5", "v2");
    const { page, problems, cloud } = await openUpdates();
    await upgradeThroughThePage(page, cloud, "0.1.5");
    const live = await host.control("worker", { account: ACCOUNT, script: "plumtide-old" });
    assert.equal(live.migrationTag, "v4");
    assert.equal(live.tag, "0.1.8");
    assert.deepEqual(live.config.owner.telegramUserIds, [7]);
    assert.equal(live.plain.ACTIVE_CHANNEL, "telegram");
    assert.deepEqual(live.schedules, ["*/5 * * * *"]);
    assert.match(live.message, /^PlumTide Bot upgrade 0\.1\.8 op-[0-9a-f]{32}$/);
    assert.equal(await cloud.getByRole("button", { name: "升级" }).isDisabled(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("upgrades a Worker whose migrations are current by a version publish", async () => {
    await seedAndSelect("plumtide-current", "0.1.6", "v4");
    const before = await host.control("worker", { account: ACCOUNT, script: "plumtide-current" });
    const { page, problems, cloud } = await openUpdates();
    await upgradeThroughThePage(page, cloud, "0.1.6");
    const live = await host.control("worker", { account: ACCOUNT, script: "plumtide-current" });
    assert.equal(live.migrationTag, "v4");
    assert.equal(live.tag, "0.1.8");
    assert.equal(live.versions, before.versions + 1);
    assert.deepEqual(live.config.owner.telegramUserIds, [7]);
    assert.deepEqual(live.schedules, ["*/5 * * * *"]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Goes to the page `name` of the frame from the side panel.
async function goTo(page, name) {
  const toggle = page.getByRole("button", { name: "打开导航" });
  if (await toggle.isVisible()) await toggle.click();
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true }).click();
  await page.getByRole("heading", { name, exact: true }).waitFor();
}

// The emulator holds the script upload: meanwhile the user leaves the updates page, comes back,
// and reloads the window; each time the page shows the upgrade running with its record, and the
// reloaded frame's pending list offers nothing to continue. After it ended elsewhere, coming back
// shows its answer and the pending list is empty again.
describe("updates page, an upgrade followed wherever the user was", () => {
  it("shows the running upgrade after leaving and after a reload, then its answer", async () => {
    const script = "plumtide-followed";
    await seedAndSelect(script, "0.1.5", "v2");
    const upload = `/accounts/${ACCOUNT}/workers/scripts/${script}`;
    // Held until the looks below have all been made.
    await host.control("fault", { method: "PUT", path: upload, hold: true });
    const { page, problems, cloud } = await openUpdates();
    await cloud.getByText("有新版本", { exact: true }).waitFor();
    await cloud.getByRole("button", { name: "升级" }).click();
    await page.getByRole("dialog", { name: "升级前确认" }).getByRole("button", { name: "确认升级" }).click();
    await waitUntil(async () => (await host.control("requests", { method: "PUT", path: upload })).count === 1,
                    "the script upload", 20000);

    const running = async () => {
      const button = cloud.getByRole("button", { name: "正在升级…" });
      await button.waitFor();
      assert.equal(await button.isDisabled(), true);
      assert.equal(await cloud.getByRole("button", { name: "升级", exact: true }).count(), 0);
      const progress = cloud.getByRole("region", { name: "升级进度" });
      await progress.getByText("正在上传 Worker 脚本并应用数据库迁移").waitFor();
      assert.equal(await cloud.getByText("升级结果").count(), 0);
    };
    await running();
    await goTo(page, "服务概览");
    await goTo(page, "更新");
    await running();
    await page.reload();
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    await goTo(page, "更新");
    await running();
    // The reloaded frame lists the running upgrade as unfinished, with nothing to continue yet.
    const pending = page.getByRole("region", { name: "有未完成的操作" });
    await pending.getByText("升级云端", { exact: true }).waitFor();
    assert.equal(await pending.getByRole("button", { name: "继续" }).count(), 0);
    assert.equal(await pending.getByRole("button", { name: "放弃" }).count(), 0);
    // Still held: each look above came while it ran.
    assert.equal((await host.control("requests", { method: "PUT", path: upload })).count, 1);
    await host.control("release");

    await goTo(page, "模型");
    await waitUntil(() => journalRecords(host).some((record) =>
      record.kind === "upgrade" && record.target?.ScriptName === script && record.state === "published",
    ), "the upgrade to end", 60000);
    await goTo(page, "更新");
    await cloud.getByText("升级结果").waitFor();
    await cloud.getByText("已发布，接着验证收发。").waitFor();
    await cloud.getByText("已是最新", { exact: true }).waitFor();
    assert.equal(await cloud.getByRole("region", { name: "升级进度" }).count(), 0);
    await pending.waitFor({ state: "detached" });  // the boot after the end: nothing left unfinished
    assert.equal((await host.control("worker", { account: ACCOUNT, script })).tag, "0.1.8");

    await cloud.getByRole("button", { name: "关闭" }).click();
    await goTo(page, "服务概览");
    await goTo(page, "更新");
    await cloud.getByText("已是最新", { exact: true }).waitFor();
    assert.equal(await cloud.getByText("升级结果").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// The cron schedules cannot be written, during the upgrade and during the first resume: the
// upgrade stays "unknown" and pending (the version way too, whose release is live and whose
// 升级 is then disabled), and only the resume that writes the schedules ends it "published".
describe("updates page, an upgrade whose schedule write fails", () => {
  for (const [way, script, version, tag] of [
    ["script upload", "plumtide-sched-script", "0.1.5", "v2"],
    ["version publish", "plumtide-sched-version", "0.1.6", "v4"],
  ]) {
    it(`is resumed from the pending list after the ${way}`, async () => {
      await seedAndSelect(script, version, tag);
      await host.control("fault", {
        method: "PUT", path: `/accounts/${ACCOUNT}/workers/scripts/${script}/schedules`, status: 400, times: 2,
      });
      const first = await openUpdates();
      await first.cloud.getByText("有新版本", { exact: true }).waitFor();
      await first.cloud.getByRole("button", { name: "升级" }).click();
      await first.page.getByRole("dialog", { name: "升级前确认" }).getByRole("button", { name: "确认升级" }).click();
      await first.cloud.getByText("升级结果").waitFor({ timeout: 60000 });
      await first.cloud.getByText("升级后核对失败；需要人工确认").waitFor();
      await first.cloud.getByRole("button", { name: "继续" }).waitFor();
      await first.page.close();

      // A new page: the upgrade is in the pending list.
      const { page, problems } = await openUpdates();
      const pending = page.getByRole("region", { name: "有未完成的操作" });
      await pending.getByText("升级云端", { exact: true }).first().waitFor();
      await pending.getByRole("button", { name: "继续" }).first().click();
      const answer = page.locator(".pending-answer");
      await answer.locator(".badge").getByText("未知", { exact: true }).waitFor({ timeout: 60000 });
      assert.deepEqual((await host.control("worker", { account: ACCOUNT, script })).schedules, []);

      await pending.getByRole("button", { name: "继续" }).first().click();
      await answer.locator(".badge").getByText("已发布", { exact: true }).waitFor({ timeout: 60000 });
      await pending.waitFor({ state: "detached" });
      const live = await host.control("worker", { account: ACCOUNT, script });
      assert.deepEqual(live.schedules, ["*/5 * * * *"]);
      assert.equal(live.tag, "0.1.8");
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});

// The activation of an upgrade by version publish is made, but its answer is lost: the upgrade
// is one pending row (its publish is not listed beside it), and 继续 ends it "published" only once
// the verification has written the schedules back, with no second version uploaded.
describe("updates page, an upgrade whose activation answer is lost", () => {
  it("is continued from the pending list to a verified upgrade", async () => {
    const script = "plumtide-lost-activation";
    await seedAndSelect(script, "0.1.6", "v4");
    const before = await host.control("worker", { account: ACCOUNT, script });
    assert.deepEqual(before.schedules, []);
    await host.control("fault", {
      method: "POST", path: `/accounts/${ACCOUNT}/workers/scripts/${script}/deployments`, kind: "applyThenReset",
    });
    const first = await openUpdates();
    await first.cloud.getByText("有新版本", { exact: true }).waitFor();
    await first.cloud.getByRole("button", { name: "升级" }).click();
    await first.page.getByRole("dialog", { name: "升级前确认" }).getByRole("button", { name: "确认升级" }).click();
    await first.cloud.getByText("升级结果").waitFor({ timeout: 60000 });
    await first.page.close();
    const lost = await host.control("worker", { account: ACCOUNT, script });
    assert.equal(lost.tag, "0.1.8");
    assert.deepEqual(lost.schedules, []);

    const { page, problems } = await openUpdates();
    const pending = page.getByRole("region", { name: "有未完成的操作" });
    await pending.getByText("升级云端", { exact: true }).waitFor();
    assert.equal(await pending.getByRole("listitem").count(), 1);
    assert.equal(await pending.getByText("发布配置", { exact: true }).count(), 0);
    await pending.getByRole("button", { name: "继续" }).click();
    const answer = page.locator(".pending-answer");
    await answer.locator(".badge").getByText("已发布", { exact: true }).waitFor({ timeout: 60000 });
    const live = await host.control("worker", { account: ACCOUNT, script });
    assert.deepEqual(live.schedules, ["*/5 * * * *"]);
    assert.equal(live.tag, "0.1.8");
    assert.equal(live.versions, before.versions + 1);
    await pending.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

const shots = process.env.PLUMTIDE_SCREENSHOTS;
describe("updates screenshots", { skip: !shots }, () => {
  for (const scheme of ["light", "dark"]) {
    for (const size of [{ width: 1024, height: 720 }, { width: 640, height: 480 }]) {
      it(`updates page, ${scheme}, ${size.width}x${size.height}`, async () => {
        mkdirSync(shots, { recursive: true });
        const script = `plumtide-shot-${scheme}-${size.width}`;
        await seedAndSelect(script, "0.1.5", "v3");
        const { page, cloud } = await openUpdates(size);
        await page.emulateMedia({ colorScheme: scheme });
        await cloud.getByText("有新版本", { exact: true }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        const name = `updates-${scheme}-${size.width}x${size.height}`;
        await page.screenshot({ path: join(shots, `${name}.png`) });
        await cloud.getByRole("button", { name: "升级" }).click();
        await page.getByRole("dialog", { name: "升级前确认" }).waitFor();
        await page.screenshot({ path: join(shots, `${name}-confirm.png`) });
        await host.control("fault", { method: "PUT", path: `/accounts/${ACCOUNT}/workers/scripts/${script}`, hold: true });
        await page.getByRole("button", { name: "确认升级" }).click();
        await cloud.getByRole("region", { name: "升级进度" }).getByText("正在上传 Worker 脚本并应用数据库迁移").waitFor();
        await page.screenshot({ path: join(shots, `${name}-running.png`), fullPage: true });
        await host.control("release");
        await cloud.getByText("已是最新", { exact: true }).waitFor({ timeout: 60000 });
        await page.screenshot({ path: join(shots, `${name}-result.png`), fullPage: true });
        await page.close();
      });
    }
  }
});
