// The onboarding screens in headless chromium through the test bridge host, as a new user goes:
// the sign-in card with the browser sign-in of the OAuth emulator and the account choice, then
// the two ways to get a deployment. With PLUMTIDE_SCREENSHOTS=<dir> it also saves each screen in
// light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { openWithFakeBridge, serveStatic } from "./harness.mjs";
import { browserForTests, screenshots, SIZES, withHost } from "./session.mjs";

const ACCOUNT = "a1".repeat(16);
const OTHER_ACCOUNT = "b2".repeat(16);
const SIGN_IN_KEYS = ["cloudflare.oauth.refresh-token", "cloudflare.oauth.account-id", "cloudflare.oauth.account-name"];
const shots = process.env.PLUMTIDE_SCREENSHOTS;

const browser = browserForTests();

const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
const WORKER_CONFIG = {
  schemaVersion: 1,
  owner: { telegramUserIds: [11] },
  models: { butler: MODEL, task: MODEL },
  mcpServers: [],
};

// Runs `body` with a fresh host (with the given accounts) and tab, and ends both whatever happens.
// `setup(host)` runs before the page opens.
function session(accounts, body, setup) {
  const seed = async (host) => {
    for (const [id, name] of accounts) await host.control("account", { id, name });
    await setup?.(host);
  };
  return withHost(browser, { setup: seed }, body);
}

describe("signing in from the welcome screen", () => {
  it("signs in with the browser, chooses the account and reaches the two choices", async () => {
    await session([[ACCOUNT, "Ada"], [OTHER_ACCOUNT, "Bea"]], async ({ host, page, problems }) => {
      await page.getByText("部署一次，随时管理。").waitFor();
      const card = page.locator(".signin-card");
      await card.getByText("连接你的 Cloudflare").waitFor();
      await card.getByText("浏览器里完成授权，不需要填写 token。").waitFor();
      await screenshots(page, shots, "welcome-signin");

      await card.getByRole("button", { name: "使用 Cloudflare 登录" }).click();
      // The emulator's browser authorises at once; the authorisation reaches both accounts.
      const choice = card.getByRole("group", { name: "有多个账号，请选择要部署的这一个。" });
      await choice.waitFor({ timeout: 30000 });
      assert.deepEqual(await choice.getByRole("radio").evaluateAll((rs) => rs.map((r) => [r.value, r.checked])), [
        [ACCOUNT, true],
        [OTHER_ACCOUNT, false],
      ]);
      await screenshots(page, shots, "welcome-account-choice");
      await choice.getByLabel("Bea").check();
      await card.getByRole("button", { name: "继续" }).click();

      await page.getByText("部署新服务").waitFor({ timeout: 30000 });
      await page.getByText("连接已有服务").waitFor();
      await page.getByText("已连接 Cloudflare 账号：Bea").waitFor();
      await page.getByText("客户端关闭后云端继续运行").waitFor();
      assert.equal(await page.locator("[data-phase=choose]").count(), 1);
      await screenshots(page, shots, "welcome-choices");

      const keychain = await host.control("keychain", { keys: SIGN_IN_KEYS });
      assert.deepEqual(keychain.present, SIGN_IN_KEYS);
      // Only the chosen account is connected, and the page calls no other operation to get there.
      assert.match(host.output(), /bridgehost: call Service\.ConfirmCloudflareAccount ok/);
      assert.doesNotMatch(host.output(), /call Service\.CancelCloudflareLogin/);
      assert.deepEqual(problems, []);

      // The sign-in is kept: the next start goes straight to the choices.
      await page.reload();
      await page.getByText("已连接 Cloudflare 账号：Bea").waitFor();
    });
  });

  it("an authorisation that reaches one account connects without a choice", async () => {
    await session([[ACCOUNT, "Ada"]], async ({ page, problems }) => {
      await page.getByRole("button", { name: "使用 Cloudflare 登录" }).click();
      await page.getByText("已连接 Cloudflare 账号：Ada").waitFor({ timeout: 30000 });
      assert.equal(await page.getByRole("radio").count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});

// Ada signed in, with the bot installed as "plumtide-bot" and nothing selected.
async function installedAndSignedIn(host) {
  await host.control("deploy", { account: ACCOUNT, script: "plumtide-bot", config: WORKER_CONFIG, secrets: {} });
  await host.control("signin", { account: ACCOUNT, name: "Ada" });
}

describe("the two ways to a deployment", () => {
  it("the install wizard checks the service name against the account's Workers before installing", async () => {
    await session([[ACCOUNT, "Ada"]], async ({ host, page, problems }) => {
      await page.getByText("部署新服务").click();
      await page.getByRole("heading", { name: "部署新服务" }).waitFor();
      // The catalogue came from the service: Workers AI's default model is shown by its name.
      await page.getByLabel("管家供应商").waitFor();
      assert.equal(await page.getByLabel("管家供应商").inputValue(), "workers-ai");
      await page.getByText("模型额度与费用").waitFor();
      const deploy = page.getByRole("button", { name: "检查并部署" });
      assert.equal(await deploy.isDisabled(), true);
      await page.getByLabel("Telegram").check();
      await page.getByLabel("允许使用的 Telegram 用户 ID").fill("123456789");
      await page.getByText("资源设置").click();
      await screenshots(page, shots, "install-wizard");

      await deploy.click();
      await page.getByText("名称已被占用，请换一个。").waitFor({ timeout: 30000 });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-invalid")), "true");
      assert.match(host.output(), /call Service\.ListWorkers ok/);
      assert.doesNotMatch(host.output(), /call Service\.Install\b/);
      await screenshots(page, shots, "install-name-taken");

      // Going back with the typed input asks first.
      await page.getByRole("button", { name: "上一步" }).click();
      const dialog = page.getByRole("dialog", { name: "有未保存的更改" });
      await dialog.getByText("返回会丢弃当前表单内容，不会修改云端配置。").waitFor();
      await screenshots(page, shots, "install-back-dialog", { fullPage: false });
      await dialog.getByRole("button", { name: "放弃更改并返回" }).click();
      await page.getByText("部署一次，随时管理。").waitFor();
      assert.deepEqual(problems, []);
    }, installedAndSignedIn);
  });

  it("installs the bot through the wizard, shows the result card, then the ready frame", async () => {
    await session([[ACCOUNT, "Ada"]], async ({ host, page, problems }) => {
      await page.getByText("部署新服务").click();
      await page.getByLabel("管家供应商").waitFor();
      await page.getByLabel("Telegram").check();
      await page.getByLabel("允许使用的 Telegram 用户 ID").fill("123, abc，456 7.5");
      await page.getByText("资源设置").click();
      await page.getByLabel("服务名称").fill("ada-bot");
      await page.getByLabel("R2 存储桶名称").fill("ada-files");
      await page.getByRole("button", { name: "检查并部署" }).click();

      await page.getByRole("heading", { name: "服务已部署，接下来设置消息入口" }).waitFor({ timeout: 120000 });
      const card = page.locator(".result-card");
      await card.getByRole("heading", { name: "服务已部署" }).waitFor();
      await card.getByText("已发布，接着验证收发。").waitFor();
      await card.getByText(/^操作 ID：\S+/).waitFor();
      await card.getByRole("button", { name: "设置模型" }).waitFor();
      await screenshots(page, shots, "install-published");

      const live = await host.control("worker", { account: ACCOUNT, script: "ada-bot" });
      assert.deepEqual(live.config.owner.telegramUserIds, [123, 456]);
      assert.equal(live.plain.ACTIVE_CHANNEL, "telegram");

      await card.getByRole("button", { name: "进入管理首页" }).click();
      await page.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 30000 });
      await page.getByRole("navigation", { name: "主导航" }).waitFor();
      assert.deepEqual(problems, []);
      // The new deployment is the selected one: the next start shows the ready frame.
      await page.reload();
      await page.getByRole("heading", { name: "服务概览" }).waitFor();
    }, (host) => host.control("signin", { account: ACCOUNT, name: "Ada" }));
  });

  it("the import flow lists the account's Workers", async () => {
    await session([[ACCOUNT, "Ada"]], async ({ page, problems }) => {
      await page.getByText("连接已有服务").click();
      await page.getByRole("heading", { name: "连接已有服务" }).waitFor();
      const row = page.locator(".worker-row").filter({ hasText: "plumtide-bot" });
      await row.getByRole("button", { name: "检查并接管" }).waitFor({ timeout: 30000 });
      await row.getByText(/^修改于 .+ · 迁移 \S+$/).waitFor();
      await screenshots(page, shots, "import-list");
      assert.deepEqual(problems, []);
    }, installedAndSignedIn);
  });
});

// What the service answers for an inspected Worker with a plain-text credential in its
// configuration, and for a confirmation that failed: shown through the built page.
describe("the import preview over a fake bridge", () => {
  let server;
  before(async () => {
    server = await serveStatic();
  });
  after(async () => {
    await server?.close();
  });

  const preview = {
    accountId: ACCOUNT,
    workerName: "old-bot",
    releaseVersion: "0.1.7",
    legacy: true,
    configPresent: true,
    ownerConfigured: false,
    modelsConfigured: false,
    activeChannel: "telegram",
    secretNames: ["MODEL_KEY_ANTHROPIC", "TELEGRAM_BOT_TOKEN"],
    preserveSecretNames: ["MODEL_KEY_ANTHROPIC", "TELEGRAM_BOT_TOKEN"],
    plaintextSecrets: [{ field: "mcpServers[0].headers.Authorization", secretName: "MCP_SEARCH_TOKEN", reference: "secret:MCP_SEARCH_TOKEN" }],
    requiredInputs: ["owner", "models", "migratedSecrets"],
    warnings: ["导入会将云端服务部署到客户端版本 0.1.8"],
  };

  it("shows what the takeover keeps and asks for, and empties the secret after a failed confirmation", async () => {
    const { page, problems } = await openWithFakeBridge(browser.context, server.url, {
      Name: { result: "PlumTide Bot" },
      Theme: { result: "system" },
      BootState: { result: { connection: { state: "connected", accountId: ACCOUNT, accountName: "Ada" }, targetSelected: false, targetMismatch: false, targetName: "", pending: [] } },
      CloudflareStatus: { result: { state: "connected", accountId: ACCOUNT, accountName: "Ada" } },
      ModelCatalog: { result: { providers: [{ id: "workers-ai", name: "Cloudflare Workers AI（免费额度）", keyless: true, models: [{ id: "@cf/google/gemma-4-26b-a4b-it", name: "Gemma 4 26B A4B", input: ["text", "image"] }] }] } },
      ListWorkers: { result: [{ name: "old-bot", modifiedOn: "2026-11-02T09:30:00Z", migrationTag: "v3" }] },
      SelectDeployment: { result: null },
      InspectImport: { result: preview },
      ConfirmImport: { error: "UPLOAD_REJECTED: binding MCP_SEARCH_TOKEN: value <redacted> refused" },
    });
    await page.setViewportSize(SIZES[0]);
    await page.getByText("连接已有服务").click();
    await page.getByRole("button", { name: "检查并接管" }).click();
    const card = page.locator(".import-preview");
    await card.getByText("需要兼容升级").waitFor();
    await card.getByText("发现明文凭据，需要迁移为密钥").waitFor();
    await card.getByText("mcpServers[0].headers.Authorization → secret:MCP_SEARCH_TOKEN").waitFor();
    const secret = page.getByLabel("MCP_SEARCH_TOKEN 的值");
    assert.equal(await secret.getAttribute("type"), "password");
    await secret.fill("tok-plain-123");
    await page.getByLabel("允许使用的 Telegram 用户 ID").fill("42");
    await card.getByText("详情").first().click();
    await screenshots(page, shots, "import-preview");

    await page.getByRole("button", { name: "确认配置并接管" }).click();
    await page.getByText("Cloudflare 拒绝了上传。").waitFor();
    assert.equal(await secret.inputValue(), "");
    assert.equal(await page.getByLabel("允许使用的 Telegram 用户 ID").inputValue(), "42");
    await page.getByText("请重填上方密钥后再试；已提交的值已清空。").waitFor();
    assert.equal(await page.getByRole("button", { name: "重新确认" }).count(), 0);
    // Nor is the confirmation itself sent again without the emptied secret.
    assert.equal(await page.getByRole("button", { name: "确认配置并接管" }).isDisabled(), true);
    await screenshots(page, shots, "import-failed");
    // The typed value is nowhere in the page any more.
    assert.equal((await page.content()).includes("tok-plain-123"), false);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
