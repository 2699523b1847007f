// An install through the wizard whose bridge host is killed in the middle, then continued from
// the pending card of the onboarding screen by a host started again on the same data folder and
// keychain, with the account living on in the stand-alone emulators. With
// PLUMTIDE_SCREENSHOTS=<dir> it also saves the onboarding screen with the pending card.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, startBridgeHost, startEmulators, waitUntil } from "./harness.mjs";
import { openTab, screenshots } from "./session.mjs";

const ACCOUNT = "e5".repeat(16);
const WORKER = "plumtide-bot";
const upload = `/accounts/${ACCOUNT}/workers/scripts/${WORKER}`;
const shots = process.env.PLUMTIDE_SCREENSHOTS;

let browser;
let emulators;
const hosts = [];
before(async () => {
  browser = await launchBrowser();
  emulators = await startEmulators();
});
after(async () => {
  for (const host of hosts) await host.stop().catch(() => {});
  await emulators?.stop();
  await browser?.close();
});

const start = async (options = {}) => {
  const host = await startBridgeHost({ emulators: emulators.control, systemKeychain: true, ...options });
  hosts.push(host);
  return host;
};

const open = (host) => openTab(browser, host.url);

describe("an interrupted install", () => {
  it("is continued from the pending card on the onboarding screen to published", async () => {
    const first = await start();
    await first.control("account", { id: ACCOUNT, name: "Ada" });
    await first.control("signin", { account: ACCOUNT, name: "Ada" });
    // The emulator holds the script upload until the host is killed, then makes it.
    await first.control("fault", { method: "PUT", path: upload, hold: true });
    const { page } = await open(first);
    await page.getByText("部署新服务").click();
    await page.getByLabel("管家供应商").waitFor();
    await page.getByLabel("微信").check();
    await page.getByRole("button", { name: "检查并部署" }).click();
    await page.getByRole("progressbar", { name: "部署进度" }).waitFor();
    await waitUntil(async () => (await first.control("requests", { method: "PUT", path: upload })).count === 1, "the script upload");
    // The answer never comes: the host is killed while the upload is held.
    await first.kill();
    await page.close();
    await emulators.command("release");

    const second = await start({ home: first.home });
    await waitUntil(async () => (await second.control("worker", { account: ACCOUNT, script: WORKER }).catch(() => null)) !== null, "the held upload");
    const again = await open(second);
    const card = again.page.locator(".pending-card");
    await card.getByText("有未完成的操作").waitFor({ timeout: 30000 });
    // The row says what the operation was, then its Worker.
    await card.locator(".pending-name").getByText("部署服务", { exact: true }).waitFor();
    await card.getByText(new RegExp(`^${WORKER} · op-`)).waitFor();
    // Nothing is selected yet: it is the onboarding screen with its two choices.
    await again.page.getByText("部署新服务").waitFor();
    await screenshots(again.page, shots, "onboarding-pending");

    await card.getByRole("button", { name: "继续" }).click();
    await again.page.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 60000 });
    await again.page.getByRole("navigation", { name: "主导航" }).waitFor();
    assert.match(second.output(), /bridgehost: call Service\.ResumeOperation ok/);
    assert.equal((await second.control("requests", { method: "PUT", path: upload })).count, 2);
    const live = await second.control("worker", { account: ACCOUNT, script: WORKER });
    assert.equal(live.plain.ACTIVE_CHANNEL, "wechat");
    assert.deepEqual(again.problems, []);
    await again.page.close();
  });
});
