// The page by keyboard alone, in headless chromium through the test bridge host: sign in, install
// through the wizard, publish a model change and answer every question on the way (the unsaved-
// changes question, the publish confirmation, the sign-out), with Tab, Shift+Tab, Enter, Space,
// the arrow keys and Escape and never a pointer. Each dialog keeps the focus inside it while open
// and gives it back to the control that opened it.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserForTests, withHost } from "./session.mjs";

const ACCOUNT = "c3".repeat(16);
const browser = browserForTests();

// The accessible name of the focused element, as the user hears it.
function focusedName(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "";
    const labelled = e.getAttribute("aria-label");
    if (labelled) return labelled.trim();
    const label = e.labels?.[0];
    if (label) return label.textContent.replace(/\s+/g, " ").trim();
    return (e.textContent ?? "").replace(/\s+/g, " ").trim();
  });
}

// Presses Tab (or Shift+Tab) until the focus is on the control named `name` (or, with a
// function, one whose name it accepts); fails after `limit` presses.
async function tabTo(page, name, { back = false, limit = 80 } = {}) {
  const wanted = typeof name === "function" ? name : (n) => n === name;
  const seen = [];
  for (let i = 0; i < limit; i += 1) {
    const now = await focusedName(page);
    if (wanted(now)) return;
    seen.push(now);
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  throw new Error(`Tab never reached ${name}; passed: ${seen.join(" | ")}`);
}

// The focus is on `locator` or inside it, and that element is in the window's view.
async function assertFocusedInView(locator, what) {
  const state = await locator.evaluate((el) => {
    const active = document.activeElement;
    const box = el.getBoundingClientRect();
    return {
      focused: active === el || el.contains(active),
      inView: box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth,
    };
  });
  assert.ok(state.focused, `${what}: the focus is not there`);
  assert.ok(state.inView, `${what}: not in view`);
}

// Whether the focus is inside the open dialog.
const focusInDialog = (page) => page.evaluate(() => Boolean(document.activeElement?.closest("dialog[open]")));
// Whether the focus is on a control of the page behind the open dialog (past the dialog's last
// control it may leave the document for the browser's own controls: that is not the page).
const focusBehindDialog = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return Boolean(e && e !== document.body && !e.closest("dialog[open]"));
  });

describe("the page by keyboard alone", () => {
  it("signs in, installs, publishes a model change and answers every question", async () => {
    const setup = (host) => host.control("account", { id: ACCOUNT, name: "Kay" });
    await withHost(browser, { setup }, async ({ host, page, problems }) => {
      // Sign in: the emulator's browser authorises at once.
      await page.getByText("部署一次，随时管理。").waitFor();
      await tabTo(page, "使用 Cloudflare 登录");
      await page.keyboard.press("Enter");
      await page.getByText("已连接 Cloudflare 账号：Kay").waitFor({ timeout: 30000 });
      // Signed in: the new view's title has the focus.
      await assertFocusedInView(page.getByRole("heading", { name: "部署一次，随时管理。" }), "after sign-in");

      // The install wizard.
      await tabTo(page, (n) => n.startsWith("部署新服务"));
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "部署新服务" }).waitFor();
      await assertFocusedInView(page.getByRole("heading", { name: "部署新服务" }), "the install wizard");
      await page.getByLabel("管家供应商").waitFor();
      await tabTo(page, "Telegram");
      await page.keyboard.press("Space");
      assert.equal(await page.getByRole("radio", { name: "Telegram" }).isChecked(), true);
      await tabTo(page, "允许使用的 Telegram 用户 ID");
      await page.keyboard.type("123456789");
      await tabTo(page, "资源设置");
      await page.keyboard.press("Enter");
      await tabTo(page, "服务名称");
      await page.keyboard.press("ControlOrMeta+A");
      await page.keyboard.type("kay-bot");
      await tabTo(page, "R2 存储桶名称");
      await page.keyboard.press("ControlOrMeta+A");
      await page.keyboard.type("kay-files");
      await tabTo(page, "检查并部署");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "服务已部署，接下来设置消息入口" }).waitFor({ timeout: 120000 });
      await assertFocusedInView(page.locator(".result-card"), "the install's answer");
      await tabTo(page, "进入管理首页");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 30000 });
      await assertFocusedInView(page.getByRole("heading", { name: "服务概览" }), "the frame's first page");

      // A model change: the list opens on the current model; Down and Enter pick the next one.
      await tabTo(page, "模型");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "模型", exact: true }).waitFor();
      await assertFocusedInView(page.getByRole("heading", { name: "模型", exact: true }), "a page change");
      await page.getByLabel("管家供应商").and(page.locator(":enabled")).waitFor({ timeout: 30000 });
      const before = await page.getByRole("button", { name: "管家模型" }).textContent();
      await tabTo(page, "管家模型");
      await page.keyboard.press("Enter");
      await page.getByRole("listbox").waitFor();
      assert.equal(await focusedName(page), "搜索模型");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.getByRole("listbox").waitFor({ state: "detached" });
      const after = await page.getByRole("button", { name: "管家模型" }).textContent();
      assert.notEqual(after, before);
      // The picked model's button has the focus back.
      await assertFocusedInView(page.getByRole("button", { name: "管家模型" }), "after picking a model");

      // Leaving with the edit asks; Escape stays and gives the focus back to the page's button.
      await tabTo(page, "服务概览", { back: true });
      await page.keyboard.press("Enter");
      const leave = page.getByRole("dialog", { name: "有未保存的更改" });
      await leave.waitFor();
      assert.ok(await focusInDialog(page), "the question takes the focus");
      for (let i = 0; i < 6; i += 1) {
        await page.keyboard.press("Tab");
        assert.ok(!(await focusBehindDialog(page)), "Tab never reaches the page behind the open dialog");
      }
      await page.keyboard.press("Escape");
      await leave.waitFor({ state: "detached" });
      assert.equal(await focusedName(page), "服务概览");
      await page.getByRole("heading", { name: "模型", exact: true }).waitFor();

      // Publish it through the confirmation.
      await tabTo(page, "保存并发布");
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("dialog", { name: "确认保存并发布" });
      await confirm.getByText("这次发布会：").waitFor({ timeout: 30000 });
      await confirm.getByText(/^管家模型：/).waitFor();
      await tabTo(page, "确认保存并发布");
      assert.ok(await focusInDialog(page));
      await page.keyboard.press("Enter");
      await page.getByText("配置已发布。").waitFor({ timeout: 30000 });
      // The answer at the page's bottom is brought into view and has the focus.
      await assertFocusedInView(page.locator(".result-card"), "the publish's answer");
      const live = await host.control("worker", { account: ACCOUNT, script: "kay-bot" });
      assert.notEqual(`${live.config.models.butler.provider}/${live.config.models.butler.id}`, "workers-ai/@cf/google/gemma-4-26b-a4b-it");

      // The narrow window's drawer: it takes the focus, Escape closes it, the toggle has it back.
      await page.setViewportSize({ width: 640, height: 480 });
      await tabTo(page, "打开导航", { back: true });
      await page.keyboard.press("Enter");
      const drawer = page.getByRole("dialog", { name: "导航" });
      await drawer.waitFor();
      await assertFocusedInView(drawer, "the open drawer");
      for (let i = 0; i < 4; i += 1) {
        await page.keyboard.press("Tab");
        assert.ok(await drawer.evaluate((el) => !document.activeElement || document.activeElement === document.body || el.contains(document.activeElement)),
          "Tab stays out of the page behind the drawer");
      }
      await page.keyboard.press("Escape");
      await drawer.waitFor({ state: "detached" });
      assert.equal(await focusedName(page), "打开导航");
      await page.setViewportSize({ width: 1024, height: 720 });

      // Sign out through its confirmation.
      await tabTo(page, "退出登录");
      await page.keyboard.press("Enter");
      const signOut = page.getByRole("dialog", { name: "退出 Cloudflare 账号？" });
      await signOut.waitFor();
      await tabTo(page, "确认退出");
      await page.keyboard.press("Enter");
      await page.getByText("部署一次，随时管理。").waitFor({ timeout: 30000 });
      assert.deepEqual(problems, []);
    });
  });
});
