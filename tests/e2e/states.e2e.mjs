// Screenshots of the page's passing states that the other suites go through too quickly to save:
// a form waiting for the re-read after its publish, a change still running or left unconfirmed,
// the WeChat dialog reopened while its login goes on. Each runs against the test bridge host and
// the bot in workerd, with the page's call of one operation held at the bridge until the state is
// saved. Only with PLUMTIDE_SCREENSHOTS=<dir>; the other suites test these states.
import { describe, it } from "node:test";
import { browserForTests, screenshots, seedDeployment, withHost } from "./session.mjs";

const shots = process.env.PLUMTIDE_SCREENSHOTS;
const ACCOUNT = "d5".repeat(16);
const WORKER = "plumtide-bot";
const SONNET = { provider: "anthropic", id: "claude-sonnet-4-5" };
const deployment = {
  account: ACCOUNT,
  script: WORKER,
  config: { schemaVersion: 1, owner: { telegramUserIds: [11] }, models: { butler: SONNET, task: SONNET }, mcpServers: [] },
  secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000", TELEGRAM_BOT_TOKEN: "123456:installed-telegram-token" },
  vars: { ACTIVE_CHANNEL: "telegram" },
};
const DEPLOYMENTS = `/accounts/${ACCOUNT}/workers/scripts/${WORKER}/deployments`;
const browser = browserForTests();

// Holds the page's calls of `operation` at the bridge from now on; release() lets them through.
async function hold(page, operation) {
  const held = [];
  let holding = true;
  const handler = async (route) => {
    if (holding && route.request().postDataJSON()?.method === `Service.${operation}`) held.push(route);
    else await route.fallback();
  };
  await page.route("**/__bridge/call", handler);
  return {
    async waitHeld() {
      while (held.length === 0) await new Promise((ok) => setTimeout(ok, 50));
    },
    async release() {
      holding = false;
      for (const route of held.splice(0)) await route.continue();
      await page.unroute("**/__bridge/call", handler);
    },
  };
}

const withPage = (screen, body) =>
  withHost(browser, { host: { emulate: true, workerd: true }, setup: (host) => seedDeployment(host, deployment, { bot: {} }), screen }, body);

// Picks the butler model on the models page and opens the confirmation of its publish.
async function confirmButlerModel(page, model) {
  await page.getByRole("combobox", { name: "管家供应商" }).and(page.locator(":enabled")).waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "管家模型" }).click();
  await page.locator(".model-row-label", { hasText: model }).first().click();
  await page.getByRole("button", { name: "保存并发布" }).click();
  const dialog = page.getByRole("dialog", { name: "确认保存并发布" });
  await dialog.getByText("这次发布会：").waitFor({ timeout: 30000 });
  return dialog;
}

describe("passing states of the page", { skip: !shots }, () => {
  it("models: after 配置已发布。 the form waits for the re-read", async () => {
    await withPage("模型", async ({ page }) => {
      const dialog = await confirmButlerModel(page, "Haiku");
      const reread = await hold(page, "GetConfig");
      await dialog.getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByText("配置已发布。").waitFor({ timeout: 60000 });
      await reread.waitHeld();
      await screenshots(page, shots, "models-waiting-reread", { reveal: page.getByRole("button", { name: "保存并发布" }) });
      await reread.release();
    });
  });

  it("models: a publish whose outcome is open offers 继续 and 放弃 only", async () => {
    await withPage("模型", async ({ host, page }) => {
      const dialog = await confirmButlerModel(page, "Haiku");
      await host.control("fault", { method: "POST", path: DEPLOYMENTS, kind: "applyThenReset" });
      await dialog.getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByRole("button", { name: "继续" }).waitFor({ timeout: 60000 });
      await screenshots(page, shots, "models-publish-unconfirmed", { reveal: page.getByRole("button", { name: "继续" }) });
    });
  });

  it("models: a refused preview shows the steps that led to the refusal", async () => {
    await withPage("模型", async ({ page }) => {
      await page.getByRole("combobox", { name: "管家供应商" }).and(page.locator(":enabled")).waitFor({ timeout: 30000 });
      // A provider whose key the deployment does not hold.
      await page.getByRole("combobox", { name: "管家供应商" }).selectOption("deepseek");
      await page.locator(".model-row-label", { hasText: "DeepSeek Chat" }).first().click();
      await page.getByRole("button", { name: "保存并发布" }).click();
      const refused = page.getByRole("alert").first();
      await refused.waitFor({ timeout: 30000 });
      await screenshots(page, shots, "models-preview-refused", { reveal: refused });
    });
  });

  it("entries: a published choice is not sendable until the re-read shows it", async () => {
    await withPage("消息入口", async ({ page }) => {
      const current = page.getByRole("region", { name: "当前消息入口" });
      await current.getByText("当前：Telegram").waitFor({ timeout: 30000 });
      await current.getByRole("radio", { name: /^微信/ }).check();
      const reread = await hold(page, "GetConfig");
      await current.getByRole("button", { name: "保存并发布" }).click();
      await current.getByText("发布结果").waitFor({ timeout: 60000 });
      await reread.waitHeld();
      await current.getByRole("button", { name: "保存并发布" }).and(page.locator(":disabled")).waitFor();
      await screenshots(page, shots, "entries-published-waiting-reread", { reveal: current.getByText("发布结果") });
      await reread.release();
      await current.getByText("当前：微信").waitFor({ timeout: 60000 });
    });
  });

  it("entries: a choice whose publish is unconfirmed offers 继续 and 放弃", async () => {
    await withPage("消息入口", async ({ host, page }) => {
      const current = page.getByRole("region", { name: "当前消息入口" });
      await current.getByText("当前：Telegram").waitFor({ timeout: 30000 });
      await current.getByRole("radio", { name: /^微信/ }).check();
      await host.control("fault", { method: "POST", path: DEPLOYMENTS, kind: "applyThenReset" });
      await current.getByRole("button", { name: "保存并发布" }).click();
      await current.getByRole("button", { name: "继续" }).waitFor({ timeout: 60000 });
      await screenshots(page, shots, "entries-choice-unconfirmed", { reveal: current.getByRole("button", { name: "继续" }) });
    });
  });

  it("entries: the QR dialog reopened while the confirmed login publishes follows it", async () => {
    await withPage("消息入口", async ({ host, page }) => {
      await host.control("wechat", {
        codes: [["wait", "scaned", "confirmed"]],
        confirmation: { botToken: "wx-bot-token-states-0001", botID: "bot-states@im.bot", userID: "ada@im.wechat" },
      });
      // The publish of the credentials is slow to activate.
      await host.control("fault", { method: "POST", path: DEPLOYMENTS, delayMs: 20000 });
      const wechat = page.getByRole("region", { name: "微信" });
      await wechat.getByRole("button", { name: /扫码/ }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: "正在发布密钥" }).waitFor({ timeout: 60000 });
      await dialog.getByRole("button", { name: "关闭" }).click();
      await dialog.waitFor({ state: "detached" });
      await wechat.getByRole("button", { name: /扫码/ }).click();
      await dialog.getByRole("heading", { name: "正在发布密钥" }).waitFor({ timeout: 10000 });
      await screenshots(page, shots, "wechat-reopened-following", { fullPage: false });
      await dialog.getByRole("heading", { name: "已连接", exact: true }).waitFor({ timeout: 90000 });
    });
  });

  it("entries: a Telegram connection whose publish is unconfirmed, then its pending row abandoned", async () => {
    await withPage("消息入口", async ({ host, page }) => {
      const token = "7654321:AAbbCCddEEffGGhhIIjjKKllMMnn_-";
      await host.control("telegram", { token, username: "ada_bot" });
      const telegram = page.getByRole("region", { name: "Telegram" });
      await telegram.getByRole("button", { name: "更换令牌" }).click();
      await telegram.getByLabel("Bot Token").fill(token);
      await host.control("fault", { method: "POST", path: DEPLOYMENTS, kind: "applyThenReset" });
      await telegram.getByRole("button", { name: "保存并连接" }).click();
      const resume = telegram.getByRole("button", { name: "继续" });
      await resume.waitFor({ timeout: 60000 });
      await screenshots(page, shots, "entries-telegram-unconfirmed", { reveal: resume });
      // Opened again, the page lists the open operation; 放弃 shows its answer at once (here the
      // service's refusal: the new version went live, so only 继续 may settle it).
      await page.reload();
      await page.getByText("有未完成的操作").waitFor({ timeout: 60000 });
      await page.getByRole("button", { name: "放弃" }).first().click();
      await page.getByRole("dialog", { name: "确认放弃操作" }).getByRole("button", { name: "确认放弃" }).click();
      const answered = page.getByRole("region", { name: "操作结果" }).or(page.locator(".pending-card ~ .error-box, main .error-box")).first();
      await answered.waitFor({ timeout: 60000 });
      await screenshots(page, shots, "pending-abandon-answered", { reveal: answered });
    });
  });

  it("overview: the MCP count is what the MCP page lists", async () => {
    const servers = [{ name: "docs", url: "https://docs.example/mcp", oauth: false }, "junk", { url: "https://nameless.example/mcp" }];
    await withHost(
      browser,
      {
        host: { emulate: true, workerd: true },
        setup: (host) => seedDeployment(host, { ...deployment, config: { ...deployment.config, mcpServers: servers } }, { bot: {} }),
      },
      async ({ page }) => {
        await page.getByRole("heading", { name: "服务概览" }).waitFor();
        await page.getByText("已接入 1 个").waitFor({ timeout: 60000 });
        await screenshots(page, shots, "overview-mcp-count");
      },
    );
  });

  it("MCP: the badge while a change of the server runs", async () => {
    await withHost(
      browser,
      {
        host: { emulate: true, workerd: true },
        setup: (host) =>
          seedDeployment(host, { ...deployment, config: { ...deployment.config, mcpServers: [{ name: "docs", url: "https://docs.example/mcp", oauth: false }] } }, { bot: {} }),
        screen: "服务",
      },
      async ({ page }) => {
        const card = page.getByRole("region", { name: "docs" });
        await card.getByRole("button", { name: "停用" }).waitFor({ timeout: 60000 });
        await card.getByText(/^(连接失败|正常)$/).waitFor({ timeout: 90000 });
        const update = await hold(page, "UpdateMcpServer");
        await card.getByRole("button", { name: "停用" }).click();
        await update.waitHeld();
        await card.getByText("正在发布…").waitFor();
        await screenshots(page, shots, "mcp-change-running");
        await update.release();
      },
    );
  });
});
