// The page frame in headless chromium over a fake bridge: boot to the onboarding or the ready
// frame, appearance, the shared error box, the separately loaded chat-entries screen, and the
// built page's Content-Security-Policy. With PLUMTIDE_SCREENSHOTS=<dir> it also saves the ready
// frame in light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { chooseDarkAppearance, distDir, launchBrowser, openWithFakeBridge, serveStatic } from "./harness.mjs";

const account = "0123456789abcdef0123456789abcdef";
const connected = {
  connection: { state: "connected", accountId: account, accountName: "Ada" },
  targetSelected: true,
  targetMismatch: false,
  targetName: "plumtide-bot",
  pending: [],
};
const pendingOperation = {
  operationId: "op-4f1c2a9e0b7d4c3a8e6f5d2c1b0a9e8f",
  kind: "publish",
  accountId: account,
  workerName: "plumtide-bot",
  state: "unknown",
  updatedAt: "2026-12-14T08:00:00Z",
};
const base = {
  Name: { result: "PlumTide Bot" },
  Theme: { result: "system" },
  TelemetryEnabled: { result: true },
  SetTheme: { result: null },
  BootState: { result: connected },
};

let browser;
let server;
before(async () => {
  server = await serveStatic();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(answers, viewport = { width: 1024, height: 720 }) {
  const opened = await openWithFakeBridge(browser.context, server.url, { ...base, ...answers });
  await opened.page.setViewportSize(viewport);
  return opened;
}

describe("the built files", () => {
  it("index.html names one module script, its start script and one stylesheet; assets carry content hashes", () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<title>PlumTide Bot<\/title>/);
    assert.match(html, /<div id="root"><\/div>/);
    // One module script under /assets/, and before it the inline start script, allowed by its
    // hash and by nothing broader.
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    const external = scripts.filter((m) => /\bsrc=/.test(m[1])).map((m) => m[0]);
    assert.equal(external.length, 1, external.join("\n"));
    assert.match(external[0], /type="module"[^>]*src="\/assets\/index-[\w-]{8}\.js"/);
    const inline = scripts.filter((m) => !/\bsrc=/.test(m[1]));
    assert.equal(inline.length, 1);
    assert.ok(html.indexOf(inline[0][0]) < html.indexOf(external[0]));
    const hash = createHash("sha256").update(inline[0][2], "utf8").digest("base64");
    const policy = html.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1];
    assert.match(policy, new RegExp(`(^|; )script-src 'self' 'sha256-${hash.replace(/[+/]/g, "\\$&")}'(;|$)`));
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((m) => m[0]);
    assert.equal(sheets.length, 1, sheets.join("\n"));
    assert.match(sheets[0], /href="\/assets\/[\w-]+-[\w-]{8}\.css"/);

    const assets = readdirSync(join(distDir, "assets"));
    for (const name of assets) assert.match(name, /-[\w-]{8}\.(js|css|woff2)$/, name);
    assert.equal(assets.filter((n) => n.endsWith(".css")).length, 1);
    assert.equal(assets.filter((n) => /^EntriesScreen-/.test(n)).length, 1);
    const fonts = assets.filter((n) => n.endsWith(".woff2")).map((n) => n.replace(/-wght-normal-.*$/, "")).sort();
    assert.deepEqual(fonts, ["geist-cyrillic", "geist-cyrillic-ext", "geist-latin", "geist-latin-ext", "geist-vietnamese"]);
  });
});

describe("the page frame", () => {
  it("starts disconnected on the onboarding screen", async () => {
    const { page, problems } = await open({ BootState: { result: { ...connected, connection: { state: "disconnected" } } } });
    await page.getByText("部署一次，随时管理。").waitFor();
    assert.equal(await page.getByRole("navigation", { name: "主导航" }).count(), 0);
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    assert.equal(await page.title(), "PlumTide Bot");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("the built page runs under its Content-Security-Policy", async () => {
    const { page, problems } = await open({});
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content");
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self'( 'sha256-[\w+/=]+')*(;|$)/);
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    // The same server under another origin: reachable, but not 'self'.
    const elsewhere = server.url.replace("127.0.0.1", "localhost");
    const fetched = await page.evaluate((url) =>
      fetch(url, { mode: "no-cors" }).then(() => true, () => false), elsewhere);
    assert.equal(fetched, false);
    assert.ok(problems.some((p) => /connect-src/i.test(p)), problems.join("\n"));
    assert.ok(problems.some((p) => /inline script/i.test(p)), problems.join("\n"));
    await page.close();
  });

  it("a connected account with a selected target gets the ready frame with the side panel", async () => {
    const { page, problems, calls } = await open({});
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    const nav = page.getByRole("navigation", { name: "主导航" });
    assert.deepEqual(await nav.getByRole("button").allTextContents(), [
      "服务概览", "模型", "服务", "消息入口", "诊断", "数据备份", "更新",
    ]);
    await page.getByRole("button", { name: "匿名统计" }).filter({ hasText: "开" }).waitFor();
    const names = (await calls()).map((c) => c.name);
    // The start's first calls come from the inline start script, each made once.
    for (const name of ["Service.Name", "Service.BootState", "Service.Theme"]) {
      assert.equal(names.filter((n) => n === name).length, 1, names.join(","));
    }
    assert.equal(await page.evaluate(() => typeof window.plumtideEarlyCalls), "object");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("switching the appearance shows at once and is saved", async () => {
    const { page, problems, calls } = await open({});
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    await chooseDarkAppearance(page);
    const setTheme = (await calls()).filter((c) => c.name === "Service.SetTheme");
    assert.deepEqual(setTheme.map((c) => c.args), [["dark"]]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a failed call shows the shared error box with the code's short text", async () => {
    const { page, problems } = await open({
      BootState: { result: { ...connected, pending: [pendingOperation] } },
      ResumeOperation: {
        error: "INSTALL_CONFLICT: deployment: another operation holds the target",
        record: { operationId: pendingOperation.operationId, state: "unknown" },
      },
    });
    await page.getByText("有未完成的操作").waitFor();
    await page.getByRole("button", { name: "继续" }).click();
    // The screen behind the frame may show an error box of its own; this one is the resume's.
    const box = page.getByRole("alert").filter({ hasText: "已有操作在进行，请先处理顶部那条。" });
    await box.getByText("已有操作在进行，请先处理顶部那条。").waitFor();
    await box.getByText("详情").click();
    await box.getByText("INSTALL_CONFLICT", { exact: true }).waitFor();
    await box.getByText("deployment: another operation holds the target").waitFor();
    await box.getByRole("button", { name: "先用顶部的「继续」处理" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("loads the chat-entries screen as a script of its own on first use", async () => {
    const { page, problems } = await open({});
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    const entryScript = () => server.requests.filter((p) => /\/assets\/EntriesScreen-[\w-]+\.js$/.test(p)).length;
    const before = entryScript();
    await page.getByRole("navigation", { name: "主导航" }).getByText("消息入口").click();
    await page.getByRole("heading", { name: "消息入口" }).waitFor();
    assert.equal(entryScript(), before + 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("folds the navigation behind a toggle in a narrow window", async () => {
    const { page } = await open({}, { width: 640, height: 480 });
    await page.getByRole("heading", { name: "服务概览" }).waitFor();
    const toggle = page.getByRole("button", { name: "打开导航" });
    assert.equal(await page.getByRole("navigation", { name: "主导航" }).isVisible(), false);
    await toggle.click();
    await page.getByRole("navigation", { name: "主导航" }).getByText("诊断").click();
    await page.getByRole("heading", { name: "诊断" }).waitFor();
    assert.equal(await page.getByRole("navigation", { name: "主导航" }).isVisible(), false);
    await page.close();
  });
});

const shots = process.env.PLUMTIDE_SCREENSHOTS;
describe("screenshots", { skip: !shots }, () => {
  const sizes = [
    { width: 1024, height: 720 },
    { width: 640, height: 480 },
  ];
  for (const scheme of ["light", "dark"]) {
    for (const size of sizes) {
      it(`ready frame, ${scheme}, ${size.width}x${size.height}`, async () => {
        mkdirSync(shots, { recursive: true });
        const { page } = await open(
          { BootState: { result: { ...connected, pending: [pendingOperation] } } },
          size,
        );
        await page.emulateMedia({ colorScheme: scheme });
        await page.getByText("有未完成的操作").waitFor();
        await page.waitForFunction(() => document.querySelector(".switch")?.textContent === "开");
        await page.evaluate(() => document.fonts.ready);
        const name = `frame-${scheme}-${size.width}x${size.height}`;
        await page.screenshot({ path: join(shots, `${name}.png`) });
        if (size.width < 700) {
          await page.getByRole("button", { name: "打开导航" }).click();
          await page.screenshot({ path: join(shots, `${name}-nav.png`) });
        }
        await page.close();
      });
    }
  }

  it("onboarding with a connection error and the sign-out dialog", async () => {
    const expired = { ...connected, connection: { state: "reauth_required", accountName: "Ada" } };
    for (const [scheme, size] of [["light", sizes[0]], ["dark", sizes[1]]]) {
      const { page } = await open({ BootState: { result: expired } }, size);
      await page.emulateMedia({ colorScheme: scheme });
      await page.getByText("部署一次，随时管理。").waitFor();
      await page.screenshot({ path: join(shots, `onboarding-${scheme}-${size.width}x${size.height}.png`) });
      await page.close();
    }
    const { page } = await open({}, sizes[1]);
    await page.getByRole("button", { name: "打开导航" }).click();
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByRole("dialog").waitFor();
    await page.screenshot({ path: join(shots, "signout-light-640x480.png") });
    await page.close();
  });
});
