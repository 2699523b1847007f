// The overview and diagnostics pages in headless chromium through the test bridge host: the
// channel events the bot wrote to the emulated observability data become the status rows, and
// the diagnostics report downloads without any secret of the deployment in it. With
// PLUMTIDE_SCREENSHOTS=<dir> it also saves both pages in light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { browserForTests, seedDeployment, withHost } from "./session.mjs";

const ACCOUNT = "c3".repeat(16);
const WORKER = "plumtide-bot";
const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
const SECRETS = {
  MODEL_KEY_ANTHROPIC: "sk-ant-seeded-model-key-0000000000",
  TELEGRAM_BOT_TOKEN: "987654321:AAHseededTelegramBotToken_abcdef",
};
// An older version's id that looks like a bot token: the report must not carry it.
const TOKEN_LIKE_VERSION = "bot987654321:AAHversionLooksLikeAToken";

const browser = browserForTests();

async function seed(host) {
  await seedDeployment(host, {
    account: ACCOUNT,
    script: WORKER,
    config: { schemaVersion: 1, owner: { telegramUserIds: [11] }, models: { butler: MODEL, task: MODEL }, mcpServers: [] },
    secrets: SECRETS,
    vars: { ACTIVE_CHANNEL: "telegram" },
  });
  const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
  await host.control("events", {
    account: ACCOUNT,
    script: WORKER,
    events: [
      { channel: "telegram", event: "poll_ok", at: minutesAgo(5) },
      { channel: "telegram", event: "send_error", at: minutesAgo(1) },
      { channel: "wechat", event: "poll_ok", versionId: TOKEN_LIKE_VERSION, at: minutesAgo(10) },
    ],
  });
}

function session(body, viewport) {
  return withHost(browser, { setup: seed, viewport }, body);
}

describe("overview and diagnostics through the service", () => {
  it("shows the seeded channel events as the overview's status rows", async () => {
    await session(async ({ page, problems }) => {
      await page.getByRole("heading", { name: "服务概览" }).waitFor();
      await page.getByText(WORKER, { exact: true }).waitFor();
      const summary = page.locator("section", { hasText: "当前消息入口" });
      await summary.getByText("收发已验证").waitFor();
      await page.locator("details.card > summary").click();
      const rows = page.locator(".status-row");
      await rows.first().waitFor();
      assert.equal(await rows.count(), 3);
      const texts = await rows.allTextContents();
      assert.match(texts[0], /^模型已配置/);
      assert.match(texts[1], /^Telegram已验证收发已验证轮询成功来源：Cloudflare 日志/);
      assert.match(texts[2], /^微信未验证待验证收发旧版本 bot/);
      assert.match(await page.getByText(/^接收流量：/).textContent(), /^接收流量：1 个版本$/);
      assert.deepEqual(problems, []);
    });
  });

  it("downloads the diagnostics report, with no seeded secret in it", async () => {
    await session(async ({ host, page, problems }) => {
      await page.getByRole("navigation", { name: "主导航" }).getByText("诊断").click();
      await page.getByRole("heading", { name: "诊断" }).waitFor();
      await page.locator(".status-row").nth(2).waitFor();
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.getByRole("button", { name: "导出诊断" }).click(),
      ]);
      const today = new Date().toISOString().slice(0, 10);
      assert.equal(download.suggestedFilename(), `plumtide-diagnostics-${today}.json`);
      const text = readFileSync(await download.path(), "utf8");
      const doc = JSON.parse(text);
      assert.equal(doc.schemaVersion, 1);
      assert.deepEqual(doc.items.map((i) => [i.kind, i.state]), [
        ["model", "configured"], ["telegram", "verified"], ["wechat", "unverified"],
      ]);
      assert.deepEqual(doc.events.map((e) => [e.kind, e.source, e.detail]), [
        ["telegram", "config", "configured"],
        ["model", "config", "configured"],
        ["wechat", "cloudflare-logs", "poll_ok"],
        ["telegram", "cloudflare-logs", "poll_ok"],
      ]);
      for (const secret of [...Object.values(SECRETS), TOKEN_LIKE_VERSION, "AAHversionLooksLikeAToken"]) {
        assert.ok(!text.includes(secret), `the report holds ${secret}`);
      }
      assert.equal(doc.events[2].versionId, "bot[REDACTED]:[REDACTED]");
      // The window shell tells the page how the save ended; this host has no shell, so the test does.
      await host.control("download", { name: download.suggestedFilename(), outcome: "saved", message: "" });
      await page.getByText("导出完成").waitFor();
      const bytes = Buffer.byteLength(text);
      await page.getByText(`已导出（${bytes}字节），敏感字段已脱敏。`).waitFor();
      assert.deepEqual(problems, []);
    });
  });
});

const shots = process.env.PLUMTIDE_SCREENSHOTS;
describe("screenshots", { skip: !shots }, () => {
  for (const scheme of ["light", "dark"]) {
    for (const size of [{ width: 1024, height: 720 }, { width: 640, height: 480 }]) {
      it(`overview and diagnostics, ${scheme}, ${size.width}x${size.height}`, async () => {
        mkdirSync(shots, { recursive: true });
        await session(async ({ page }) => {
          await page.emulateMedia({ colorScheme: scheme });
          const suffix = `${scheme}-${size.width}x${size.height}`;
          await page.getByRole("heading", { name: "服务概览" }).waitFor();
          await page.locator("section", { hasText: "当前消息入口" }).getByText("收发已验证").waitFor();
          await page.locator("details.card > summary").click();
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: join(shots, `overview-${suffix}.png`), fullPage: true });
          if (size.width < 700) await page.getByRole("button", { name: "打开导航" }).click();
          await page.getByRole("navigation", { name: "主导航" }).getByText("诊断").click();
          await page.locator(".status-row").nth(2).waitFor();
          await page.screenshot({ path: join(shots, `diagnostics-${suffix}.png`), fullPage: true });
        }, size);
      });
    }
  }
});
