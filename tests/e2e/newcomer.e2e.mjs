// A new user's first hour in headless chromium through the test bridge host: every failure reads
// as its code's Chinese sentence with the service's own text folded under 详情, and no flow leaves
// the user without a way on. With PLUMTIDE_SCREENSHOTS=<dir> it also saves each state in light and
// dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { describe, it } from "node:test";
import { browserForTests, screenshots, seedDeployment, withHost } from "./session.mjs";

const ACCOUNT = "e5".repeat(16);
const WORKER = "plumtide-bot";
const SONNET = { provider: "anthropic", id: "claude-sonnet-4-5" };
const shots = process.env.PLUMTIDE_SCREENSHOTS;

const browser = browserForTests();

const deployment = ({ config = {}, secrets = { MODEL_KEY_ANTHROPIC: "sk-ant-installed-0000000000" }, channel = "telegram" } = {}) => ({
  account: ACCOUNT,
  script: WORKER,
  config: { schemaVersion: 1, owner: { telegramUserIds: [11] }, models: { butler: SONNET, task: SONNET }, mcpServers: [], ...config },
  secrets,
  vars: { ACTIVE_CHANNEL: channel },
});

// No element on screen (outside a closed 详情 fold) shows `text`.
async function assertFolded(page, text) {
  const shown = await page.evaluate(
    (t) => [...document.querySelectorAll("body *")].filter((el) => el.childElementCount === 0 && el.textContent.includes(t) && el.checkVisibility()).length,
    text,
  );
  assert.equal(shown, 0, `"${text}" is visible outside 详情`);
}

// The error box with `headline`, whose 详情 holds `code` and the service's text `detail`.
async function assertErrorBox(scope, page, headline, code, detail) {
  const box = scope.getByRole("alert").filter({ hasText: headline });
  await box.waitFor({ timeout: 30000 });
  await assertFolded(page, detail);
  await box.getByText("详情").click();
  await box.getByText(code, { exact: true }).waitFor();
  await box.getByText(detail, { exact: false }).first().waitFor();
  await box.getByText("详情").click();
  return box;
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

describe("sign-in from the README's build", () => {
  it("a build without the client id says what to do in Chinese", async () => {
    await withHost(browser, { host: {} }, async ({ page }) => {
      await page.getByRole("button", { name: "使用 Cloudflare 登录" }).click();
      await assertErrorBox(page, page, "此版本未设置 Cloudflare 登录所需的客户端 ID，请按说明设置后重新构建。", "AUTH_OAUTH_NOT_CONFIGURED", "此版本在构建时未设置");
      await screenshots(page, shots, "signin-not-configured");
    });
  });
});

describe("the install wizard", () => {
  const signedIn = async (host) => {
    await host.control("account", { id: ACCOUNT, name: "Ada" });
    await host.control("signin", { account: ACCOUNT, name: "Ada" });
  };

  it("names a bad service name as it is typed and calls nothing", async () => {
    await withHost(browser, { setup: signedIn }, async ({ host, page, problems }) => {
      await page.getByText("部署新服务").click();
      await page.getByLabel("微信").check();
      await page.getByText("资源设置").click();
      await page.getByRole("textbox", { name: "服务名称" }).fill("🤖" + "x".repeat(5000));
      await page.getByText("服务名称只能用小写字母、数字和中间的 -，最多 63 个字符。").waitFor();
      await page.getByRole("button", { name: "检查并部署" }).click();
      assert.equal(await page.getByRole("heading", { name: "部署未完成" }).count(), 0);
      assert.equal(await page.getByLabel("微信").isChecked(), true);
      await screenshots(page, shots, "install-bad-name");
      assert.doesNotMatch(host.output(), /call Service\.(ListWorkers|Install)/);
      assert.deepEqual(problems, []);
    });
  });

  it("a WeChat install warns of no owner list and leads only into the frame", async () => {
    await withHost(browser, { setup: signedIn }, async ({ page }) => {
      await page.getByText("部署新服务").click();
      await page.getByLabel("微信").check();
      await page.getByRole("button", { name: "检查并部署" }).click();
      await page.getByRole("heading", { name: "服务已部署", exact: true }).waitFor({ timeout: 120000 });
      assert.equal(await page.getByText(/owner 列表为空/).count(), 0);
      assert.equal(await page.getByRole("button", { name: /上一步/ }).count(), 0);
      await screenshots(page, shots, "install-published-wechat");
      await page.getByRole("button", { name: "进入管理首页" }).click();
      await page.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 30000 });
    });
  });

  it("the account chosen by mistake can be signed out of before any deployment exists", async () => {
    await withHost(browser, { setup: signedIn }, async ({ page }) => {
      await page.getByText("已连接 Cloudflare 账号：Ada").waitFor();
      await screenshots(page, shots, "choose-with-signout");
      await page.getByRole("button", { name: "退出登录" }).click();
      await page.getByRole("dialog", { name: "退出 Cloudflare 账号？" }).getByRole("button", { name: "确认退出" }).click();
      await page.getByRole("button", { name: "使用 Cloudflare 登录" }).waitFor({ timeout: 30000 });
    });
  });
});

describe("failures of the managed deployment", () => {
  it("a publish cut off by the network says so; its pending row says what it was and its answer closes", async () => {
    await withHost(browser, { setup: (host) => seedDeployment(host, deployment()) }, async ({ host, page }) => {
      await page.getByRole("navigation").getByText("模型", { exact: true }).click();
      const task = page.getByRole("combobox", { name: "任务供应商" });
      await task.and(page.locator(":enabled")).waitFor({ timeout: 30000 });

      // A role whose provider has no model is refused before the preview, naming the role.
      await task.selectOption("openai");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "保存并发布" }).click();
      await assertErrorBox(page, page, "请选择管家模型和任务模型。", "MODELS_REQUIRED", "任务模型还没有选择，请先选择模型");
      assert.equal(await page.getByRole("dialog", { name: "确认保存并发布" }).count(), 0);
      await screenshots(page, shots, "models-role-without-model");

      // The same change with a model, its deployment cut off by a reset connection.
      await task.selectOption("anthropic");
      await page.locator(".model-row-label", { hasText: "Haiku" }).first().click();
      await host.control("fault", { method: "POST", path: `/accounts/${ACCOUNT}/workers/scripts/${WORKER}/deployments`, kind: "reset" });
      await page.getByRole("button", { name: "保存并发布" }).click();
      await page.getByRole("dialog", { name: "确认保存并发布" }).getByRole("button", { name: "确认保存并发布" }).click();
      // Whether the activation took effect is not known: the headline says so and names 继续.
      await assertErrorBox(page, page, "不知道这次更改是否已生效，请点「继续」核对并完成。", "OUTCOME_UNKNOWN", "Connection reset");
      await screenshots(page, shots, "models-publish-network");

      await page.reload();
      const pending = page.getByRole("region", { name: "有未完成的操作" });
      await pending.waitFor({ timeout: 30000 });
      await pending.locator(".pending-name").getByText("修改模型设置", { exact: true }).waitFor();
      await screenshots(page, shots, "pending-publish-row");
      // Continued, it ends: its answer has no step at work and can be closed.
      await pending.getByRole("button", { name: "继续" }).click();
      const answer = page.getByRole("region", { name: "操作结果" });
      await answer.locator(".badge").getByText("已发布", { exact: true }).waitFor({ timeout: 60000 });
      assert.equal(await answer.locator(".step-working").count(), 0);
      await screenshots(page, shots, "pending-answer-closable");
      await answer.getByRole("button", { name: "关闭" }).click();
      await answer.waitFor({ state: "detached" });
    });
  });

  it("a model key test that cannot reach its endpoint says the network is down", async () => {
    const port = await closedPort();
    const custom = { id: "mine", api: "openai-completions", baseUrl: `http://127.0.0.1:${port}/v1`, models: [{ id: "m1" }] };
    const seeded = deployment({ config: { models: { butler: { provider: "mine", id: "m1" }, task: SONNET, customProviders: [custom] } } });
    await withHost(browser, { setup: (host) => seedDeployment(host, seeded), screen: "模型" }, async ({ page }) => {
      const row = page.getByRole("group", { name: "mine密钥" });
      await row.waitFor({ timeout: 30000 });
      await row.getByPlaceholder("输入新密钥").fill("sk-typed-000000000000");
      await row.getByRole("button", { name: "测试连接" }).click();
      await page.getByRole("dialog", { name: "运行模型连接测试？" }).getByRole("button", { name: "确认测试" }).click();
      await assertErrorBox(row, page, "无法连接网络，请检查网络后重试。", "NETWORK_UNAVAILABLE", "app: model probe failed");
      await screenshots(page, shots, "models-probe-network");
    });
  });

  it("Telegram never configured reads 未配置, and a token of the wrong shape is named", async () => {
    const seeded = deployment({ channel: "telegram" });
    await withHost(browser, { setup: (host) => seedDeployment(host, seeded) }, async ({ page }) => {
      const summary = page.locator(".overview-summary");
      await summary.getByText("未配置", { exact: true }).waitFor({ timeout: 30000 });
      await assertFolded(page, "未找到可用证据");
      await screenshots(page, shots, "overview-telegram-not-configured");

      await page.getByRole("navigation").getByText("消息入口", { exact: true }).click();
      const card = page.getByRole("region", { name: "Telegram" });
      await card.locator(".entry-badges").getByText("未配置", { exact: true }).waitFor({ timeout: 30000 });
      await card.getByLabel("Bot Token").fill("12345:short");
      await card.getByRole("button", { name: "保存并连接" }).click();
      await assertErrorBox(card, page, "Bot 令牌格式不对，请重新复制完整的令牌。", "TELEGRAM_TOKEN_INVALID", "bot token does not have the form");
      await screenshots(page, shots, "entries-telegram-token-invalid");
    });
  });

  it("the desktop update check claims only that it started", async () => {
    await withHost(browser, { setup: (host) => seedDeployment(host, deployment()), screen: "更新" }, async ({ page }) => {
      await page.getByRole("region", { name: "桌面客户端" }).getByRole("button", { name: "检查更新" }).click();
      await page.getByText("已开始检查，结果会在弹出的窗口中显示。").waitFor();
      assert.equal(await page.getByText("已打开更新窗口").count(), 0);
      await screenshots(page, shots, "updates-check-started");
    });
  });
});

