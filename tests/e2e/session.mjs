// The steps most browser suites take through the test bridge host: share one browser, lay out an installed
// deployment, open a tab (watching its problems and, when asked, the page calls' answers), go to
// a screen of the frame, run a test against a fresh host that is ended whatever happens, and save
// the screen in both colour schemes and both window sizes.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before } from "node:test";
import { launchBrowser, startBridgeHost, watchProblems } from "./harness.mjs";

// One headless chromium for the tests of a file: launched before they run and closed after them.
// What it gives stands for that browser (its `context`) while they run.
export function browserForTests() {
  let launched;
  before(async () => {
    launched = await launchBrowser();
  });
  after(async () => {
    await launched?.close();
  });
  return {
    get context() {
      return launched.context;
    },
  };
}

export const SIZES = [
  { width: 1024, height: 720 },
  { width: 640, height: 480 },
];

// Lays out the world of an installed bot: the account, the Worker deployed with `deploy`
// ({ account, script, config, secrets, vars, ... } as the host's control action takes them),
// signed in and with the Worker selected unless told otherwise. With `bot` ({ hooks }, on a host
// started with workerd) the deployment's bot runs in workerd first and the Worker gets its address
// as PUBLIC_BASE_URL; it gives the host's answer about that bot ({ url, caPem, ... }).
export async function seedDeployment(host, deploy, { name = "Ada", signedIn = true, selected = true, bot } = {}) {
  const { account, script } = deploy;
  await host.control("account", { id: account, name });
  let running;
  if (bot) {
    running = await host.control("bot", { account, script, ...(bot.hooks ? { hooks: bot.hooks } : {}) });
    deploy = { ...deploy, vars: { ...deploy.vars, PUBLIC_BASE_URL: running.url } };
  }
  await host.control("deploy", deploy);
  if (signedIn) await host.control("signin", { account, name });
  if (selected) await host.control("select", { account, script });
  return running;
}

// Opens a tab on `url`. Gives { page, problems, answers, allAnswers }: with `answers` set,
// answers holds the text of every page call's answer that has arrived, and allAnswers() waits for
// all of them.
export async function openTab(browser, url, { viewport = SIZES[0], answers: collect = false } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = watchProblems(page);
  const answers = [];
  const pending = [];
  if (collect) {
    page.on("response", (res) => {
      if (!res.url().includes("/__bridge/call")) return;
      pending.push(res.text().catch(() => "").then((text) => {
        answers.push(text);
        return text;
      }));
    });
  }
  await page.goto(url);
  return { page, problems, answers, allAnswers: () => Promise.all(pending) };
}

// Opens a tab on the host's ready frame and goes to the screen `name` from the side panel (through
// the menu button when the window is too narrow to show it); gives what openTab gives.
export async function openScreen(browser, host, name, options) {
  const tab = await openTab(browser, host.url, options);
  const { page } = tab;
  await page.getByRole("heading", { name: "服务概览" }).waitFor();
  const toggle = page.getByRole("button", { name: "打开导航" });
  if (await toggle.isVisible()) await toggle.click();
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true }).click();
  await page.getByRole("heading", { name, exact: true }).waitFor();
  return tab;
}

// Runs `body({ host, page, problems, answers, allAnswers })` with a fresh bridge host (started
// with `host`, then `setup(host)`) and a tab on it (on `screen` when given), and ends both whatever
// happens; a failure carries the host's output.
export async function withHost(browser, { host: hostOptions = { emulate: true }, setup, screen, ...tabOptions }, body) {
  const host = await startBridgeHost(hostOptions);
  let page;
  try {
    await setup?.(host);
    const tab = screen ? await openScreen(browser, host, screen, tabOptions) : await openTab(browser, host.url, tabOptions);
    page = tab.page;
    await body({ host, ...tab });
  } catch (error) {
    error.message += `\n--- bridge host output ---\n${host.output()}`;
    throw error;
  } finally {
    await page?.close();
    await host.stop();
  }
}

// Saves the screen as it is now as <dir>/<name>-<scheme>-<width>x<height>.png in both schemes
// and both sizes, then returns to light and the first size; without a `dir` it does nothing.
// A dialog's backdrop covers the window only, so a dialog is saved with fullPage false. With
// `reveal` (a locator) that part is scrolled into view at each size first.
export async function screenshots(page, dir, name, { fullPage = true, reveal } = {}) {
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await reveal?.scrollIntoViewIfNeeded();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(dir, `${name}-${scheme}-${size.width}x${size.height}.png`), fullPage });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}
