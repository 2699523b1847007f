// The windowed test host under WebKitWebDriver: the whole program in its real window on the
// display of scripts/with-services, with a fresh HOME (its data folder, its window state) and
// the emulated outside world in the same process, reached through the host's control address.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WebDriver } from "./webdriver.mjs";

export const ACCOUNT = "a1".repeat(16);
export const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
export const WORKER_CONFIG = {
  schemaVersion: 1,
  owner: { telegramUserIds: [11] },
  models: { butler: MODEL, task: MODEL },
  mcpServers: [],
};

// Starts the host in its window. Gives { wd, home, dataDir, control, output, stop }.
export async function startWindow() {
  const host = process.env.PLUMTIDE_WINDOWHOST;
  if (!host) throw new Error("PLUMTIDE_WINDOWHOST is not set (the build registers it)");
  if (!process.env.PLUMTIDE_TEST_DISPLAY) throw new Error("PLUMTIDE_TEST_DISPLAY is not set (run under scripts/with-services)");
  const home = mkdtempSync(join(tmpdir(), "plumtide-window-"));
  const info = join(home, "host.json");
  let output = "";
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    DISPLAY: process.env.PLUMTIDE_TEST_DISPLAY,
    PLUMTIDE_SHELL_TRACE: "1",
  };
  const wd = await WebDriver.start({ env, log: (text) => (output += text) });
  try {
    await wd.open(host, ["--info", info]);
  } catch (error) {
    await wd.close();
    error.message += `\n--- host output ---\n${output}`;
    throw error;
  }
  const { control: base, token, pid } = JSON.parse(readFileSync(info, "utf8"));
  return {
    wd,
    home,
    pid,
    dataDir: join(home, "config", "PlumTide Bot Dev"),
    output: () => output,
    async control(action, body = {}) {
      const res = await fetch(`${base}/control/${action}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Control-Token": token },
        body: JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`control ${action}: ${res.status} ${text}`);
      return JSON.parse(text);
    },
    async stop({ keep = false } = {}) {
      await wd.close();
      // The driver ends the program with the session; one it left behind is ended here.
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
      if (!keep) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Runs `body(window)` with a fresh window; the host's output is added to a failure.
export async function withWindow(body) {
  const window = await startWindow();
  try {
    await body(window);
  } catch (error) {
    error.message += `\n--- host output ---\n${window.output().slice(-20000)}`;
    throw error;
  } finally {
    await window.stop();
  }
}

// The emulated account with the bot of `script` running in workerd at its public address.
export async function seedAccount(window, { script = "plumtide-bot", version, config = WORKER_CONFIG, secrets = {}, name = "Ada" } = {}) {
  await window.control("account", { id: ACCOUNT, name });
  const bot = await window.control("bot", { account: ACCOUNT, script });
  await window.control("deploy", {
    account: ACCOUNT,
    script,
    config,
    secrets,
    vars: { ACTIVE_CHANNEL: "telegram", PUBLIC_BASE_URL: bot.url },
    ...(version ? { version } : {}),
  });
  return bot;
}

// Signs in through the welcome screen: the emulator's browser authorises at once.
export async function signIn(wd, accountName = "Ada") {
  await wd.click("button", "使用 Cloudflare 登录");
  await wd.waitText(`已连接 Cloudflare 账号：${accountName}`, { timeout: 60000 });
}

// Clicks 立即备份 on the backup page and waits until the export has saved its archive.
export async function exportNow(wd) {
  await wd.click("button", "立即备份");
  const exported = await wd.waitFor(() => {
    const card = document.querySelector("[aria-label=导出]");
    if (card?.querySelector("[role=alert]")) return `error: ${card.innerText}`;
    return document.querySelector(".backup-files li") ? "done" : null;
  }, [], { timeout: 120000, what: "the export" });
  assert.equal(exported, "done");
}

const SIZES = [
  [1024, 720],
  [640, 480],
];

// Chooses the appearance as the side panel does: stored and applied by the service (the window
// shell turns GTK's dark variant on or off), shown by the page at once.
async function chooseAppearance(wd, scheme) {
  const answer = await wd.call("Service.SetTheme", scheme);
  if (!answer.ok) throw new Error(`SetTheme ${scheme}: ${answer.error}`);
  await wd.execute((s) => {
    document.documentElement.dataset.theme = s;
  }, scheme);
}

// Saves the window as the display shows it, in both schemes and both sizes, under `dir`; then
// puts back the appearance that follows the system and the first size. Gives the file names.
export async function screenshots(wd, dir, name) {
  if (!dir) return [];
  mkdirSync(dir, { recursive: true });
  const saved = [];
  for (const scheme of ["light", "dark"]) {
    await chooseAppearance(wd, scheme);
    for (const [width, height] of SIZES) {
      await wd.setSize(width, height);
      await wd.executeAsync(() => document.fonts.ready.then(() => new Promise((ok) => setTimeout(ok, 300))));
      const rect = await wd.cmd("GET", "/window/rect");
      const file = join(dir, `${name}-${scheme}-${width}x${height}.png`);
      const shot = spawnSync("import", [
        "-display", process.env.PLUMTIDE_TEST_DISPLAY,
        "-window", "root",
        "-crop", `${rect.width}x${rect.height}+${Math.max(rect.x, 0)}+${Math.max(rect.y, 0)}`,
        "+repage", file,
      ]);
      if (shot.status !== 0 || !existsSync(file)) throw new Error(`screenshot ${file}: ${shot.stderr}`);
      saved.push(file);
    }
  }
  await chooseAppearance(wd, "system");
  await wd.setSize(...SIZES[0]);
  return saved;
}
