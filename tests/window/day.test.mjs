// A new user's day in the real window, through its screens: sign in, install, change a model,
// connect Telegram and WeChat, take the deployment over again after a command-line deploy left
// credentials in its configuration (a custom provider's key, an MCP URL's user information and
// its query), upgrade it both ways after older releases published it again, add a remote MCP
// server with a secret header, back up, restore and read the diagnostics. Then the sweep over
// everything the program wrote: no secret the day used is in any file under its HOME (the
// credentials left in the configuration included: they stay live, but never reach a journal or
// any other file), nor in a page answer or the log (the configuration's own credentials aside,
// which the page shows as the user wrote them); its files are 0600 and its folders 0700, and the
// bridge refuses a frame that is not the page.
// With PLUMTIDE_SCREENSHOTS=<dir> each screen is saved light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { lstatSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";
import { startFakeMcp } from "../e2e/fake_mcp.mjs";
import { ACCOUNT, exportNow, screenshots, signIn, withWindow } from "./harness.mjs";

const shots = process.env.PLUMTIDE_SCREENSHOTS;
const WORKER = "ada-bot";
const TELEGRAM_TOKEN = "7654321:AAbbCCddEEffGGhhIIjjKKllMMnn_-";
const WECHAT_TOKEN = "wx-bot-token-window-7c1e4d";
const MCP_KEY = "mcp-window-key-9b3e61d0a7f2";
// Credentials a command-line deploy leaves in the configuration.
const FIELD_KEY = "sk-window-field-key-51c0e8d2";
const URL_PASSWORD = "url-window-password-6a1f";
const QUERY_TOKEN = "query-window-token-2b7e93";

let mcp;
after(() => mcp?.close());

// Every file and folder below `dir`.
function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const st = lstatSync(path);
    out.push({ path, st });
    if (st.isDirectory()) walk(path, out);
  }
  return out;
}

async function openPage(wd, name, heading = name) {
  const narrow = await wd.execute(() => {
    const toggle = document.querySelector("button[aria-label=打开导航]");
    return Boolean(toggle && toggle.offsetParent !== null);
  });
  if (narrow) await wd.click("button", "打开导航");
  await wd.click("button", name, { within: "nav[aria-label=主导航]" });
  await wd.find("heading", heading);
}

test("a new user's day in the real window, and what it leaves behind", async () => {
  await withWindow(async (window) => {
    const { wd, control } = window;
    await control("account", { id: ACCOUNT, name: "Ada" });
    // The bot of the deployment the user will install runs in workerd once it is live.
    const bot = await control("bot", { account: ACCOUNT, script: WORKER });

    // Sign in.
    await wd.waitText("部署一次，随时管理。");
    await screenshots(wd, shots, "01-welcome");
    await signIn(wd);
    await screenshots(wd, shots, "02-signed-in");

    // Install through the wizard.
    await wd.click("match", ".choice, button, [role=button]|部署新服务");
    await wd.find("heading", "部署新服务");
    await wd.find("field", "管家供应商");
    await wd.click("field", "Telegram");
    await wd.type("允许使用的 Telegram 用户 ID", "123456789");
    await wd.click("match", "summary, button|资源设置");
    await wd.type("服务名称", WORKER);
    await wd.type("R2 存储桶名称", "ada-files");
    await screenshots(wd, shots, "03-install-wizard");
    await wd.click("button", "检查并部署");
    await wd.find("heading", "服务已部署，接下来设置消息入口", { timeout: 120000 });
    await screenshots(wd, shots, "04-install-result");
    await wd.click("button", "进入管理首页");
    await wd.find("heading", "服务概览");
    await screenshots(wd, shots, "05-overview");

    // Change the butler's model (Workers AI needs no key).
    await openPage(wd, "模型");
    await wd.waitFor(() => {
      const e = [...document.querySelectorAll("select")].find((s) => s.getAttribute("aria-label") === "管家供应商");
      return e && !e.disabled;
    });
    await wd.click("button", "管家模型");
    await wd.click("match", ".model-row-label|GPT OSS 20B");
    await wd.click("button", "保存并发布");
    await wd.waitText("这次发布会：");
    await wd.click("button", "确认保存并发布", { within: "[role=dialog]" });
    await wd.waitText("配置已发布。", { timeout: 60000 });
    await screenshots(wd, shots, "06-models-published");
    let live = await control("worker", { account: ACCOUNT, script: WORKER });
    assert.equal(live.config.models.butler.id, "@cf/openai/gpt-oss-20b");

    // Connect Telegram, then WeChat with a QR code the fake confirms.
    await openPage(wd, "消息入口");
    await control("telegram", { token: TELEGRAM_TOKEN, username: "ada_bot" });
    await wd.type("Bot Token", TELEGRAM_TOKEN, { within: "[aria-label=Telegram]" });
    await wd.click("button", "保存并连接", { within: "[aria-label=Telegram]" });
    await wd.waitText("令牌已配置", { within: "[aria-label=Telegram]", timeout: 60000 });
    await screenshots(wd, shots, "07-entries-telegram");
    await control("wechat", {
      codes: [["wait", "scaned", "confirmed"]],
      confirmation: { botToken: WECHAT_TOKEN, botID: "bot-window@im.bot", userID: "ada@im.wechat" },
    });
    await wd.click("button", "扫码连接", { within: "[aria-label=微信]" });
    await wd.find("css", "[role=dialog] [aria-label=微信登录二维码]");
    await screenshots(wd, shots, "08-wechat-qr");
    await wd.waitText("发送一条真实消息", { within: "[role=dialog]", timeout: 60000 });
    await wd.click("button", "关闭", { within: "[role=dialog]" });
    await wd.waitText("凭据已配置", { within: "[aria-label=微信]", timeout: 60000 });
    await screenshots(wd, shots, "09-entries-wechat");
    live = await control("worker", { account: ACCOUNT, script: WORKER });
    assert.equal(live.secrets.TELEGRAM_BOT_TOKEN, TELEGRAM_TOKEN);
    assert.ok(live.secrets.WECHAT_CREDENTIALS.includes(WECHAT_TOKEN));

    // A command-line deploy of the same Worker, with the bot's address as its public one: no
    // release version, and credentials written into the configuration by hand.
    const deployAgain = (config, more) =>
      control("deploy", {
        account: ACCOUNT, script: WORKER, config, secrets: live.secrets,
        vars: { ...live.plain, PUBLIC_BASE_URL: bot.url }, ...more,
      });
    const handWritten = {
      ...live.config,
      models: {
        ...live.config.models,
        customProviders: [{ id: "local", api: "openai-completions", baseUrl: "https://llm.example/v1", apiKey: FIELD_KEY, models: [{ id: "m1" }] }],
      },
      mcpServers: [
        ...(live.config.mcpServers ?? []),
        { name: "userinfo", url: `https://ada:${URL_PASSWORD}@mcp.example/mcp` },
        { name: "query", url: `https://mcp.example/mcp?token=${QUERY_TOKEN}` },
      ],
    };
    await deployAgain(handWritten, { version: "" });

    // Take it over again from the updates screen, which cannot read its version.
    await openPage(wd, "更新");
    await wd.click("button", "重新导入", { timeout: 60000 });
    await wd.find("heading", "连接已有服务");
    await wd.click("button", "检查并接管", { timeout: 60000 });
    await wd.waitText("URL 含有用户信息", { timeout: 60000 });
    await screenshots(wd, shots, "10-reimport-preview");
    await wd.click("button", "确认配置并接管");
    await wd.waitText("已有服务已连接", { timeout: 120000 });
    await wd.click("button", "进入管理首页");
    live = await control("worker", { account: ACCOUNT, script: WORKER });
    assert.equal(live.config.models.customProviders[0].apiKey, FIELD_KEY);

    // Older releases publish the deployment again: one with a migration still to apply (the
    // upgrade uploads the whole script), then one with every migration (a new version).
    const upgrade = async (shot) => {
      await openPage(wd, "服务概览");  // the updates screen reads the version when it opens
      await openPage(wd, "更新");
      await wd.waitText("当前 0.1.7 → 可用 0.1.8", { timeout: 60000 });
      await wd.click("button", "升级");
      await wd.click("button", "确认升级", { within: "[role=dialog]" });
      await wd.waitText("升级结果", { timeout: 120000 });
      await wd.waitText("当前 0.1.8 → 可用 0.1.8", { timeout: 60000 });
      await screenshots(wd, shots, shot);
    };
    await deployAgain(live.config, { version: "0.1.7", migrationTag: "v3" });
    await upgrade("11-upgraded-script");
    live = await control("worker", { account: ACCOUNT, script: WORKER });
    await deployAgain(live.config, { version: "0.1.7" });
    await upgrade("12-upgraded");
    live = await control("worker", { account: ACCOUNT, script: WORKER });
    for (const kept of [FIELD_KEY, URL_PASSWORD, QUERY_TOKEN]) assert.ok(JSON.stringify(live.config).includes(kept), "still live");

    // Add a remote MCP server whose API key goes as a secret header; its card turns working once
    // the bot reaches it with the key.
    const cert = await control("cert");
    mcp = await startFakeMcp({ certPem: cert.certPem, keyPem: cert.keyPem, apiKey: MCP_KEY, tools: [{ name: "search", description: "Search" }] });
    await openPage(wd, "服务");
    await wd.waitFor(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "添加服务" && !b.disabled),
      [], { timeout: 60000, what: "the add button enabled" });
    await wd.click("button", "添加服务");
    await wd.click("button", "添加", { within: "[role=dialog] [aria-label='自定义 URL']" });
    await wd.type("名称", "tools", { within: "[role=dialog]" });
    await wd.type("服务 URL", `${mcp.url}/plain/mcp`, { within: "[role=dialog]" });
    await wd.type("Header 1 名称", "X-Api-Key", { within: "[role=dialog]" });
    await wd.type("Header 1 值", MCP_KEY, { within: "[role=dialog]" });
    await wd.click("button", "保存", { within: "[role=dialog]" });
    await wd.waitFor(() => !document.querySelector("[role=dialog]"), [], { timeout: 60000, what: "the add dialog to close" });
    await wd.waitText("正常", { within: ".mcp-card[aria-label=tools]", timeout: 90000 });
    assert.ok(mcp.requests.some((r) => r.path === "/plain/mcp" && r.headers["x-api-key"] === MCP_KEY), "the bot sent the key");
    await screenshots(wd, shots, "13-mcp-server");

    // Back up, then restore that backup.
    await openPage(wd, "数据备份");
    await exportNow(wd);
    await screenshots(wd, shots, "14-backup-exported");
    await wd.click("button", "恢复这份");
    await wd.find("css", "[aria-label=恢复摘要]", { timeout: 60000 });
    await wd.click("button", "覆盖并恢复");
    await wd.click("button", "确认覆盖恢复", { within: "[role=dialog]" });
    await wd.waitText("恢复完成", { timeout: 120000 });
    await screenshots(wd, shots, "15-restored");

    // Read the diagnostics (the report's download asks for a place in the system's save panel,
    // which no WebDriver session can answer; the sweep reads the report through the bridge).
    await openPage(wd, "诊断");
    await wd.find("heading", "状态检查");
    await wd.find("css", ".status-list", { timeout: 60000 });
    await screenshots(wd, shots, "16-diagnostics");

    // The sweep: secrets used today, in what the program wrote and in the page's own answers.
    live = await control("worker", { account: ACCOUNT, script: WORKER });
    const secrets = Object.values(live.secrets).filter((v) => typeof v === "string" && v.length >= 8);
    if (!secrets.includes(MCP_KEY)) secrets.push(MCP_KEY);
    for (const kept of [TELEGRAM_TOKEN, live.secrets.ADMIN_TOKEN]) assert.ok(secrets.includes(kept), "swept for");
    assert.ok(secrets.some((v) => v.includes(WECHAT_TOKEN)), "swept for the WeChat credentials");
    const answers = [];
    for (const name of ["GetConfig", "Status", "ExportDiagnostics", "BackupSettings", "ListBackups", "PendingOperations", "BootState"]) {
      answers.push(JSON.stringify(await wd.call(`Service.${name}`)));
    }
    const inConfig = [FIELD_KEY, URL_PASSWORD, QUERY_TOKEN];
    const written = [window.dataDir, join(window.home, "Documents")].flatMap((d) => walk(d));
    for (const { path, st } of written) {
      const mode = st.mode & 0o777;
      if (st.isDirectory()) assert.equal(mode, 0o700, `${path} is ${mode.toString(8)}`);
      else assert.equal(mode, 0o600, `${path} is ${mode.toString(8)}`);
    }
    const entries = walk(window.home);
    const swept = [...secrets, ...inConfig];
    const holding = [];  // "<file>: secret <n>", the values themselves never printed
    for (const { path, st } of entries) {
      if (!st.isFile()) continue;
      let bytes = readFileSync(path);
      // An archive's entries are compressed: they are read inflated.
      if (path.endsWith(".zip")) {
        const inflated = spawnSync("unzip", ["-p", path], { maxBuffer: 1 << 28 });
        assert.equal(inflated.status, 0, String(inflated.stderr));
        assert.ok(inflated.stdout.length > 0, `${path} reads empty`);
        bytes = Buffer.concat([bytes, inflated.stdout]);
      }
      swept.forEach((s, n) => bytes.includes(s) && holding.push(`${path}: secret ${n}`));
    }
    assert.deepEqual(holding, [], "files under HOME hold a secret");
    assert.ok(entries.some(({ path }) => path.endsWith(".zip")), "the backup archive was scanned");
    assert.ok(entries.some(({ path }) => /\/journal\/op-[0-9a-f]{32}\.json$/.test(path)), "the journal was scanned");
    for (const text of [...answers, window.output(), await wd.pageText()]) {
      for (const s of secrets) assert.equal(text.includes(s), false, "a page answer or the log holds a secret");
    }
    for (const s of inConfig) assert.equal(window.output().includes(s), false, "the log holds a credential of the configuration");

    // A frame that is not the page gets no answer from the bridge, with or without a token, and
    // a frame of a foreign origin is not loaded at all.
    const refused = await wd.executeAsync(() => new Promise((done) => {
      setTimeout(() => done("no answer"), 5000);
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      const port = frame.contentWindow.webkit?.messageHandlers?.tideshell;
      if (!port) return done("no handler");
      port.postMessage(JSON.stringify({ t: "0".repeat(32), m: "Service.Name", a: "[]" }))
        .then((r) => done(`answered ${r}`), (e) => done(String(e.message ?? e)));
    }));
    assert.equal(refused, "INVALID_REQUEST: 调用来源无效");
    assert.match(window.output(), /shell: bridge-refused \d+ wrong token/);
    const foreign = await wd.executeAsync(() => new Promise((done) => {
      const frame = document.createElement("iframe");
      frame.src = "https://foreign.example/";
      document.body.appendChild(frame);
      setTimeout(() => {
        try {
          done(frame.contentWindow.location.href);
        } catch (error) {
          done(`loaded: ${error}`);
        }
      }, 2000);
    }));
    assert.equal(foreign, "about:blank");
  });
});
