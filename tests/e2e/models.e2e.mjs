// The models page in headless chromium through the test bridge host and its Cloudflare
// emulator: the page as built, the real service object behind it. Changing the butler model and
// publishing goes through the preview dialog to a published result that is live in the emulator;
// a change made in the emulator after the page loaded is refused as a conflict.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { chooseDarkAppearance, launchBrowser, startBridgeHost, watchProblems } from "./harness.mjs";

const ACCOUNT = "c3".repeat(16);
const WORKER = "plumtide-bot";
const SONNET = { provider: "anthropic", id: "claude-sonnet-4-5" };
const HAIKU = { provider: "anthropic", id: "claude-haiku-4-5" };
const config = (butler) => ({
  schemaVersion: 1,
  owner: { telegramUserIds: [11] },
  models: { butler, task: SONNET },
  mcpServers: [],
});
const INSTALLED_SECRETS = {
  MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000",
  TELEGRAM_BOT_TOKEN: "123456:installed-telegram-token",
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function deploy(host, butler) {
  await host.control("deploy", {
    account: ACCOUNT,
    script: WORKER,
    config: config(butler),
    secrets: INSTALLED_SECRETS,
    vars: { ACTIVE_CHANNEL: "telegram" },
  });
}

// A fresh host with the installed bot, signed in and selected, and a tab on the models page.
async function onModels(viewport, body) {
  const host = await startBridgeHost({ emulate: true });
  let page;
  try {
    await host.control("account", { id: ACCOUNT, name: "Ada" });
    await deploy(host, SONNET);
    await host.control("signin", { account: ACCOUNT, name: "Ada" });
    await host.control("select", { account: ACCOUNT, script: WORKER });
    page = await browser.context.newPage();
    await page.setViewportSize(viewport);
    const problems = watchProblems(page);
    await page.goto(host.url);
    await page.getByRole("navigation").getByText("模型", { exact: true }).click();
    await page.getByRole("heading", { name: "模型", exact: true }).waitFor();
    // The live configuration has arrived: the butler's picker shows its model.
    await page.getByRole("combobox", { name: "管家供应商" }).and(page.locator(":enabled")).waitFor({ timeout: 30000 });
    await body({ host, page, problems });
  } catch (error) {
    error.message += `\n--- bridge host output ---\n${host.output()}`;
    throw error;
  } finally {
    await page?.close();
    await host.stop();
  }
}

async function chooseButler(page, label) {
  await page.getByRole("button", { name: "管家模型" }).click();
  await page.locator(".model-row-label", { hasText: label }).first().click();
}

describe("the models page through the test bridge host", () => {
  it("changing the butler model publishes through the preview to a live configuration", async () => {
    await onModels({ width: 1024, height: 720 }, async ({ host, page, problems }) => {
      await chooseButler(page, "Haiku");
      await page.getByRole("button", { name: "保存并发布" }).click();
      const dialog = page.getByRole("dialog", { name: "确认保存并发布" });
      await dialog.getByText("将按以下步骤修改部署。").waitFor({ timeout: 30000 });
      assert.ok((await dialog.locator(".step").count()) > 0, "the preview lists its steps");
      await dialog.getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByText("配置已发布。").waitFor({ timeout: 30000 });
      const card = page.locator(".result-card");
      await card.getByRole("heading", { name: "发布结果" }).waitFor();
      await card.locator(".badge", { hasText: "已发布" }).waitFor();
      await card.getByText(/^操作 ID：\S+/).waitFor();

      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.deepEqual(live.config.models, { butler: HAIKU, task: SONNET });
      assert.equal(live.secrets.MODEL_KEY_ANTHROPIC, INSTALLED_SECRETS.MODEL_KEY_ANTHROPIC);
      // The reloaded configuration is the new start: nothing is left to publish.
      await page.getByRole("button", { name: "保存并发布" }).and(page.locator(":disabled")).waitFor();

      const shots = process.env.PLUMTIDE_SCREENSHOTS;
      if (shots) {
        mkdirSync(shots, { recursive: true });
        for (const [w, h] of [[1024, 720], [640, 480]]) {
          await page.setViewportSize({ width: w, height: h });
          await page.screenshot({ path: `${shots}/models-${w}x${h}-light.png`, fullPage: true });
        }
        await page.setViewportSize({ width: 1024, height: 720 });
        await chooseDarkAppearance(page);
        for (const [w, h] of [[1024, 720], [640, 480]]) {
          await page.setViewportSize({ width: w, height: h });
          await page.screenshot({ path: `${shots}/models-${w}x${h}-dark.png`, fullPage: true });
        }
      }
      assert.deepEqual(problems, []);
    });
  });

  it("a change made in the emulator after the page loaded is a conflict and publishes nothing", async () => {
    const key = `sk-ant-e2e-${randomBytes(12).toString("hex")}`;
    await onModels({ width: 1024, height: 720 }, async ({ host, page }) => {
      await deploy(host, HAIKU);
      const before = await host.control("worker", { account: ACCOUNT, script: WORKER });
      await chooseButler(page, "Opus");
      await page.getByRole("group", { name: /密钥$/ }).first().getByPlaceholder("已配置；输入新值才会替换").fill(key);
      await page.getByRole("button", { name: "保存并发布" }).click();
      const box = page.getByRole("alert").last();
      await box.waitFor({ timeout: 30000 });
      await box.getByRole("button", { name: "重新加载配置" }).waitFor();
      assert.ok(!(await page.content()).includes(key), "the typed key is not on the page");

      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.equal(live.versions, before.versions);
      assert.deepEqual(live.config.models, { butler: HAIKU, task: SONNET });
      assert.equal(live.secrets.MODEL_KEY_ANTHROPIC, INSTALLED_SECRETS.MODEL_KEY_ANTHROPIC);

      // Reloading keeps the edit and says the cloud changed.
      await box.getByRole("button", { name: "重新加载配置" }).click();
      await page.getByText("云端配置已更新").waitFor({ timeout: 30000 });
    });
  });

  it("a custom endpoint shows its checks, is offered to the pickers and is published", async () => {
    await onModels({ width: 1024, height: 720 }, async ({ host, page }) => {
      await page.getByRole("button", { name: "添加自定义端点" }).click();
      const dialog = page.getByRole("dialog", { name: "添加自定义端点" });
      const save = dialog.getByRole("button", { name: "保存端点" });
      await dialog.getByPlaceholder("my-proxy").fill("anthropic");
      await dialog.getByText("与内置厂商重名：anthropic").waitFor();
      assert.ok(await save.isDisabled());
      await dialog.getByPlaceholder("my-proxy").fill("my-proxy");
      await dialog.getByPlaceholder("https://").fill("http://example.com/v1");
      await dialog.getByText("必须 https://；localhost 可用 http://").waitFor();
      await dialog.getByPlaceholder("https://").fill("http://localhost:8080/v1");
      await dialog.getByText("至少一个模型").waitFor();
      await dialog.getByLabel("模型 ID（用逗号分隔）").fill("m1，m2");
      await save.click();
      await page.getByText("模型：m1、m2").waitFor();

      await page.getByRole("button", { name: "保存并发布" }).click();
      await page.getByRole("dialog", { name: "确认保存并发布" }).getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByText("配置已发布。").waitFor({ timeout: 30000 });
      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.deepEqual(live.config.models.customProviders, [
        { id: "my-proxy", api: "openai-completions", baseUrl: "http://localhost:8080/v1", models: [{ id: "m1" }, { id: "m2" }] },
      ]);
    });
  });
});
