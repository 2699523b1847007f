// The chat-entries page in headless chromium through the test bridge host: the Cloudflare API
// and OAuth emulators, the Telegram Bot API fake and the WeChat QR login fake (HTTPS on a
// loopback address of its own, trusted as the registered domain) all in the host, and the real
// service object, entry service, publish service and Cloudflare client behind the page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { journalTexts, launchBrowser, startBridgeHost, waitUntil } from "./harness.mjs";
import { openScreen, seedDeployment } from "./session.mjs";

const ACCOUNT = "e4".repeat(16);
const WORKER = "plumtide-bot";
const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
const CONFIG = {
  schemaVersion: 1,
  owner: { telegramUserIds: [11] },
  models: { butler: MODEL, task: MODEL },
  mcpServers: [],
};
const TOKEN = "7654321:AAbbCCddEEffGGhhIIjjKKllMMnn_-";
const WECHAT_TOKEN = "wx-bot-token-e2e-5f3a9c";

let browser;
let host;
before(async () => {
  browser = await launchBrowser();
  host = await startBridgeHost({ emulate: true });
  await seedDeployment(host, {
    account: ACCOUNT,
    script: WORKER,
    config: CONFIG,
    secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000" },
    vars: { ACTIVE_CHANNEL: "telegram" },
  });
});
after(async () => {
  await host?.stop();
  await browser?.close();
});

// A tab on the entries page; `answers` collects the text of every page call's answer.
async function openEntries(viewport) {
  const tab = await openScreen(browser, host, "消息入口", { viewport, answers: true });
  await tab.page.getByRole("region", { name: "当前消息入口" }).waitFor();
  return tab;
}

const live = () => host.control("worker", { account: ACCOUNT, script: WORKER });

describe("chat entries through the test bridge host", () => {
  it("connects Telegram: the token is tested, published on the Worker and shown nowhere", async () => {
    await host.control("telegram", { token: TOKEN, username: "ada_bot" });
    const { page, problems, answers, allAnswers } = await openEntries();
    const telegram = page.getByRole("region", { name: "Telegram" });
    await telegram.getByText("填写 BotFather 提供的令牌").waitFor();
    const field = telegram.getByLabel("Bot Token");
    await field.fill(TOKEN);
    await telegram.getByRole("button", { name: "保存并连接" }).click();
    await telegram.getByText("配置结果").waitFor();
    // Emptied, or gone once the configuration reads as configured: checked in one step, since the
    // field may leave the page between a count and a read.
    assert.equal(await field.evaluateAll((inputs) => inputs.every((input) => input.value === "")), true);
    await telegram.getByText("令牌已配置").waitFor();

    const worker = await live();
    assert.equal(worker.secrets.TELEGRAM_BOT_TOKEN, TOKEN);
    const log = await host.control("chatlog");
    assert.deepEqual(log.telegram.map((r) => `${r.method} ${r.path.replace(TOKEN, "<token>")}`), [
      "GET /bot<token>/getMe",
      "POST /bot<token>/deleteWebhook",
    ]);
    assert.equal(host.output().includes(TOKEN), false, "the host's log holds the token");
    for (const text of journalTexts(host)) assert.equal(text.includes(TOKEN), false, "a journal file holds the token");
    await allAnswers();
    for (const text of answers) assert.equal(text.includes(TOKEN), false, "a page answer holds the token");
    assert.equal((await page.content()).includes(TOKEN), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a token the Bot API refuses publishes nothing and is emptied from the field", async () => {
    const before = (await live()).versions;
    const { page } = await openEntries();
    const telegram = page.getByRole("region", { name: "Telegram" });
    await telegram.getByRole("button", { name: "更换令牌" }).click();
    await telegram.getByLabel("Bot Token").fill("1111111:ZZZZZZZZZZZZZZZZZZZZZZZZ");
    await telegram.getByRole("button", { name: "保存并连接" }).click();
    await telegram.getByText("Telegram 不认这个令牌，请到 BotFather 重新复制完整的令牌。").waitFor();
    assert.equal(await telegram.getByLabel("Bot Token").inputValue(), "");
    assert.equal(await telegram.getByRole("button", { name: "重新连接" }).isDisabled(), true);
    assert.equal((await live()).versions, before);
    await page.close();
  });

  it("signs WeChat in with a QR code that the fake confirms, and publishes the credentials", async () => {
    await host.control("wechat", {
      codes: [["wait", "scaned", "confirmed"]],
      confirmation: { botToken: WECHAT_TOKEN, botID: "bot-e2e@im.bot", userID: "ada@im.wechat" },
    });
    const { page, problems, answers, allAnswers } = await openEntries();
    const wechat = page.getByRole("region", { name: "微信" });
    await wechat.getByRole("button", { name: "扫码连接" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("img", { name: "微信登录二维码" }).waitFor();
    await dialog.getByRole("heading", { name: "请在手机上确认" }).waitFor({ timeout: 30000 });
    await dialog.getByRole("heading", { name: "已连接", exact: true }).waitFor({ timeout: 30000 });
    await dialog.getByText("发送一条真实消息").waitFor();

    const worker = await live();
    const creds = JSON.parse(worker.secrets.WECHAT_CREDENTIALS);
    assert.equal(creds.token, WECHAT_TOKEN);
    assert.equal(creds.accountId, "bot-e2e@im.bot");
    assert.equal(creds.userId, "ada@im.wechat");
    assert.match(creds.baseUrl, /^https:\/\/127\.\d+\.\d+\.\d+$/);
    assert.equal(worker.secrets.TELEGRAM_BOT_TOKEN, TOKEN, "the Telegram token stays");
    await dialog.getByRole("button", { name: "关闭" }).click();
    await wechat.getByText("已连接，等待第一条消息").waitFor();
    await wechat.getByText("凭据已配置").waitFor();
    const log = await host.control("chatlog");
    assert.equal(log.wechat[0].path, "/ilink/bot/get_bot_qrcode");
    assert.equal(host.output().includes(WECHAT_TOKEN), false, "the host's log holds the WeChat token");
    await allAnswers();
    for (const text of answers) assert.equal(text.includes(WECHAT_TOKEN), false);
    for (const text of journalTexts(host)) assert.equal(text.includes(WECHAT_TOKEN), false);
    assert.equal(host.output().includes("CancelWeChatLogin"), false, "a published login is not cancelled");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("closing the dialog during the QR phase cancels the login", async () => {
    await host.control("wechat", { codes: [["wait"]] });
    const { page } = await openEntries();
    await page.getByRole("region", { name: "微信" }).getByRole("button", { name: "重新扫码" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("img", { name: "微信登录二维码" }).waitFor();
    await dialog.getByRole("button", { name: "关闭" }).click();
    await waitUntil(() => /bridgehost: event login-status \{"operationId":"login-[0-9a-f]{32}","state":"cancelled"/.test(host.output()), "the cancelled event");
    assert.match(host.output(), /bridgehost: call Service\.CancelWeChatLogin ok/);
    await page.close();
  });

  it("choosing the entry publishes ACTIVE_CHANNEL", async () => {
    const { page } = await openEntries();
    const current = page.getByRole("region", { name: "当前消息入口" });
    await current.getByText("当前：Telegram").waitFor();
    await current.getByRole("radio", { name: /^微信/ }).check();
    await current.getByRole("button", { name: "保存并发布" }).click();
    await current.getByText("发布结果").waitFor();
    await current.getByText("已配置", { exact: true }).first().waitFor();
    assert.equal((await live()).plain.ACTIVE_CHANNEL, "wechat");
    await current.getByText("当前：微信").waitFor();
    await page.getByRole("region", { name: "微信" }).getByText("当前入口").waitFor();
    await page.close();
  });
});

const shots = process.env.PLUMTIDE_SCREENSHOTS;
describe("entries screenshots", { skip: !shots }, () => {
  for (const scheme of ["light", "dark"]) {
    for (const size of [{ width: 1024, height: 720 }, { width: 640, height: 480 }]) {
      it(`entries page and QR dialog, ${scheme}, ${size.width}x${size.height}`, async () => {
        mkdirSync(shots, { recursive: true });
        await host.control("wechat", { codes: [["wait"]] });
        const { page } = await openEntries(size);
        await page.emulateMedia({ colorScheme: scheme });
        await page.getByRole("region", { name: "Telegram" }).getByRole("button", { name: "更换令牌" }).click();
        await page.evaluate(() => document.fonts.ready);
        const name = `entries-${scheme}-${size.width}x${size.height}`;
        await page.screenshot({ path: join(shots, `${name}.png`) });
        await page.screenshot({ path: join(shots, `${name}-full.png`), fullPage: true });
        await page.getByRole("region", { name: "微信" }).getByRole("button", { name: /扫码/ }).click();
        await page.getByRole("dialog").getByRole("img", { name: "微信登录二维码" }).waitFor();
        await page.screenshot({ path: join(shots, `${name}-qr.png`) });
        await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
        await page.close();
      });
    }
  }
});
