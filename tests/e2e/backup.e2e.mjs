// The backup page in headless chromium through the test bridge host, with the deployment's bot
// running for real in workerd: a scheduled export on a short tick, an export with its progress,
// and a restore from the list whose first attempt the bot fails, continued by the retry.
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { launchBrowser, startBridgeHost, watchProblems } from "./harness.mjs";

const ACCOUNT = "b7".repeat(16);
const WORKER = "plumtide-bot";
const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
const CONFIG = { schemaVersion: 1, owner: { telegramUserIds: [11] }, models: { butler: MODEL, task: MODEL }, mcpServers: [] };
const ARCHIVE = /^plumtide-backup-plumtide-bot-\d{8}-\d{6}\.zip$/;

let browser;
let host;
before(async () => {
  browser = await launchBrowser();
  host = await startBridgeHost({ emulate: true, workerd: true, backupTickMs: 400 });
  await host.control("account", { id: ACCOUNT, name: "Ada" });
  // The first restore page the bot is sent fails once.
  const bot = await host.control("bot", { account: ACCOUNT, script: WORKER, hooks: { failRestorePage: 1 } });
  await host.control("deploy", {
    account: ACCOUNT,
    script: WORKER,
    config: CONFIG,
    secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000" },
    vars: { ACTIVE_CHANNEL: "telegram", PUBLIC_BASE_URL: bot.url },
  });
  await host.control("signin", { account: ACCOUNT, name: "Ada" });
  await host.control("select", { account: ACCOUNT, script: WORKER });
});
after(async () => {
  await host?.stop();
  await browser?.close();
});

const backupDir = () => join(host.home, "Documents", "PlumTide 备份");
const archives = () => (existsSync(backupDir()) ? readdirSync(backupDir()).filter((n) => ARCHIVE.test(n)).sort() : []);
const phasesSeen = () =>
  [...host.output().matchAll(/bridgehost: event backup-progress (\{.*\})/g)].map((m) => JSON.parse(m[1]).phase);

async function openBackup(viewport = { width: 1024, height: 720 }) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = watchProblems(page);
  await page.goto(host.url);
  await page.getByRole("heading", { name: "服务概览" }).waitFor();
  const toggle = page.getByRole("button", { name: "打开导航" });
  if (await toggle.isVisible()) await toggle.click();
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "数据备份" }).click();
  await page.getByRole("heading", { name: "数据备份", exact: true }).waitFor();
  return { page, problems };
}

it("backs up on the schedule, on request with its progress, and restores from the list", { timeout: 400_000 }, async () => {
  const { page, problems } = await openBackup();
  const list = page.getByRole("region", { name: "本地备份" });
  await list.getByText("这个目录里还没有备份。").waitFor();

  // Switching automatic backups on: the next tick exports, and the list shows it.
  await page.getByRole("button", { name: "关" }).click();
  await page.getByRole("button", { name: "开" }).waitFor();
  await list.getByRole("button", { name: "恢复这份" }).first().waitFor({ timeout: 180_000 });
  assert.equal(archives().length, 1);
  await page.getByText(/^上次成功：\d{4}/).waitFor();
  await page.getByRole("button", { name: "开" }).click();
  await page.getByRole("button", { name: "关" }).waitFor();

  // An export from the page, a second later so that its name differs.
  await page.waitForTimeout(1100);
  const before = phasesSeen().length;
  await page.getByRole("button", { name: "立即备份" }).click();
  await page.getByText("导出完成").waitFor({ timeout: 180_000 });
  const phases = phasesSeen().slice(before);
  assert.equal(phases[0], "preparing");
  assert.ok(phases.includes("database"), phases.join());
  assert.equal(phases.at(-1), "finishing");
  await page.getByRole("region", { name: "导出" }).getByRole("status").getByText("收尾").waitFor();
  const names = archives();
  assert.equal(names.length, 2);
  await page.getByText(`备份已保存到 ${join(backupDir(), names[1])}`).waitFor();
  await list.getByText(names[1]).waitFor();
  assert.equal(await list.getByRole("listitem").first().locator(".backup-name").textContent(), names[1]);

  // A restore from the list: preview, confirmation, the bot's injected failure, the retry.
  await list.getByRole("listitem").first().getByRole("button", { name: "恢复这份" }).click();
  const restore = page.getByRole("region", { name: "恢复" });
  await restore.getByText("恢复摘要").waitFor({ timeout: 60_000 });
  await restore.getByText(join(backupDir(), names[1])).waitFor();
  await restore.getByRole("button", { name: "覆盖并恢复" }).click();
  const dialog = page.getByRole("dialog", { name: "确认覆盖恢复" });
  await dialog.getByText(/将清空当前部署的全部业务数据/).waitFor();
  await dialog.getByRole("button", { name: "确认覆盖恢复" }).click();
  const retry = restore.getByRole("button", { name: "重试未完成恢复" });
  await retry.waitFor({ timeout: 180_000 });
  assert.ok(existsSync(join(host.dataDir, "restore", "restore.json")));
  await retry.click();
  await restore.getByText("恢复完成").waitFor({ timeout: 180_000 });
  assert.ok(!existsSync(join(host.dataDir, "restore", "restore.json")));
  assert.deepEqual(problems, []);
  await page.close();
});
