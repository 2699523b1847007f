// The onboarding screens in headless chromium through the test bridge host, as a new user goes:
// the sign-in card with the browser sign-in of the OAuth emulator and the account choice, then
// the two ways to get a deployment. With PLUMTIDE_SCREENSHOTS=<dir> it also saves each screen in
// light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, startBridgeHost, watchProblems } from "./harness.mjs";

const ACCOUNT = "a1".repeat(16);
const OTHER_ACCOUNT = "b2".repeat(16);
const SIGN_IN_KEYS = ["cloudflare.oauth.refresh-token", "cloudflare.oauth.account-id", "cloudflare.oauth.account-name"];
const SIZES = [
  { width: 1024, height: 720 },
  { width: 640, height: 480 },
];
const shots = process.env.PLUMTIDE_SCREENSHOTS;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs `body` with a fresh host (with the given accounts) and tab, and ends both whatever happens.
async function session(accounts, body) {
  const host = await startBridgeHost({ emulate: true });
  let page;
  try {
    for (const [id, name] of accounts) await host.control("account", { id, name });
    page = await browser.context.newPage();
    await page.setViewportSize(SIZES[0]);
    const problems = watchProblems(page);
    await page.goto(host.url);
    await body({ host, page, problems });
  } catch (error) {
    error.message += `\n--- bridge host output ---\n${host.output()}`;
    throw error;
  } finally {
    await page?.close();
    await host.stop();
  }
}

// Saves the screen as it is now in both schemes and both sizes, then returns to the first size.
async function screenshots(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(shots, `${name}-${scheme}-${size.width}x${size.height}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}

describe("signing in from the welcome screen", () => {
  it("signs in with the browser, chooses the account and reaches the two choices", async () => {
    await session([[ACCOUNT, "Ada"], [OTHER_ACCOUNT, "Bea"]], async ({ host, page, problems }) => {
      await page.getByText("部署一次，随时管理。").waitFor();
      const card = page.locator(".signin-card");
      await card.getByText("连接你的 Cloudflare").waitFor();
      await card.getByText("浏览器里完成授权，不需要填写 token。").waitFor();
      await screenshots(page, "welcome-signin");

      await card.getByRole("button", { name: "使用 Cloudflare 登录" }).click();
      // The emulator's browser authorises at once; the authorisation reaches both accounts.
      const choice = card.getByRole("group", { name: "有多个账号，请选择要部署的这一个。" });
      await choice.waitFor({ timeout: 30000 });
      assert.deepEqual(await choice.getByRole("radio").evaluateAll((rs) => rs.map((r) => [r.value, r.checked])), [
        [ACCOUNT, true],
        [OTHER_ACCOUNT, false],
      ]);
      await screenshots(page, "welcome-account-choice");
      await choice.getByLabel("Bea").check();
      await card.getByRole("button", { name: "继续" }).click();

      await page.getByText("部署新服务").waitFor({ timeout: 30000 });
      await page.getByText("连接已有服务").waitFor();
      await page.getByText("已连接 Cloudflare 账号：Bea").waitFor();
      await page.getByText("客户端关闭后云端继续运行").waitFor();
      assert.equal(await page.locator("[data-phase=choose]").count(), 1);
      await screenshots(page, "welcome-choices");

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
