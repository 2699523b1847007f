// The MCP servers page in headless chromium through the test bridge host: the Cloudflare API
// emulator, the deployment's real bot in workerd (its administration interface, OAuth client and
// probe), a fake remote MCP server over https, and the real service object with its MCP
// operations, publish service and keychain behind the page. The consent address goes to the
// host's recording opener, and the test comes back to the bot's callback as a browser would.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { journalTexts, launchBrowser, startBridgeHost, waitUntil } from "./harness.mjs";
import { openScreen, screenshots, seedDeployment } from "./session.mjs";
import { startFakeMcp } from "./fake_mcp.mjs";

const ACCOUNT = "c7".repeat(16);
const WORKER = "plumtide-bot";
const TARGET = { account: ACCOUNT, script: WORKER };
const MODEL = { provider: "anthropic", id: "claude-sonnet-4-5" };
const API_KEY = "mcp-e2e-key-4f1d8a7c2b9e";
const TOOLS = [
  { name: "search", description: "Search the fake index", annotations: { readOnlyHint: true } },
  { name: "write_note", description: "Write a note" },
];
// For this long after each restart the bot answers new servers as unknown, as an old version
// still serving during a rollout would.
const NOT_LIVE_MS = 4000;
const SHOTS = "/tmp/plumtide-e2e-mcp";

let browser;
let host;
let bot;
let mcp;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launchBrowser();
  host = await startBridgeHost({ emulate: true, workerd: true });
  bot = await seedDeployment(
    host,
    {
      ...TARGET,
      config: { schemaVersion: 1, owner: { telegramUserIds: [11] }, models: { butler: MODEL, task: MODEL }, mcpServers: [] },
      secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000" },
      vars: { ACTIVE_CHANNEL: "telegram" },
    },
    { bot: { hooks: { mcpNotLiveMs: NOT_LIVE_MS } } },
  );
  const cert = await host.control("cert");
  mcp = await startFakeMcp({ certPem: cert.certPem, keyPem: cert.keyPem, apiKey: API_KEY, tools: TOOLS });
});
after(async () => {
  await host?.stop();
  await mcp?.close();
  await browser?.close();
});

const live = () => host.control("worker", TARGET);
const serverNamed = async (name) => (await live()).config.mcpServers.find((s) => s.name === name);

// A tab on the MCP page; `answers` collects the text of every page call's answer.
async function openMcp(viewport) {
  const tab = await openScreen(browser, host, "服务", { viewport, answers: true });
  await tab.page.getByRole("button", { name: "添加服务" }).and(tab.page.locator(":enabled")).waitFor({ timeout: 60000 });
  return tab;
}

// One GET to the bot, trusting only the host's CA: the browser coming back from a consent page.
function getFromBot(url) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca: bot.caPem }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

// Fills and saves the custom-server dialog; it closes once the server was added.
async function addCustom(page, fields) {
  const dialog = await saveCustom(page, fields);
  await dialog.waitFor({ state: "detached", timeout: 60000 });
}

async function saveCustom(page, { name, path, oauth = false, headers = [] }) {
  await page.getByRole("button", { name: "添加服务" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("group", { name: "自定义 URL" }).getByRole("button", { name: "添加" }).click();
  await dialog.getByLabel("名称", { exact: true }).fill(name);
  await dialog.getByLabel("服务 URL").fill(`${mcp.url}${path}`);
  if (oauth) await dialog.getByLabel("需要登录授权").check();
  for (const [index, header] of headers.entries()) {
    if (index > 0) await dialog.getByRole("button", { name: "添加 header" }).click();
    await dialog.getByLabel(`Header ${index + 1} 名称`).fill(header.name);
    await dialog.getByLabel(`Header ${index + 1} 值`).fill(header.value);
  }
  await dialog.getByRole("button", { name: "保存" }).click();
  return dialog;
}

const card = (page, name) => page.getByRole("region", { name });

async function shoot(page, name) {
  for (const [width, height] of [[1024, 720], [640, 480]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1024, height: 720 });
}

describe("the MCP page through the bot in workerd", () => {
  it("adds a custom server whose secret header reaches the bot only as a secret, probed once live", async () => {
    const { page, problems, answers, allAnswers } = await openMcp();
    await page.getByText("还没有接入服务。从目录添加，或填自定义 URL。").waitFor();
    const started = Date.now();
    await addCustom(page, { name: "tools", path: "/plain/mcp", headers: [{ name: "X-Api-Key", value: API_KEY }] });
    const tools = card(page, "tools");
    await tools.getByText("正常").waitFor({ timeout: 90000 });
    // The new version answered "服务不存在" at first; the one probe call kept trying until live.
    assert.ok(Date.now() - started >= NOT_LIVE_MS, `probed after ${Date.now() - started} ms`);
    await allAnswers();  // an answer's text is read after the page has it
    assert.equal(answers.filter((a) => a.includes('"result":{"ok":true')).length, 1);
    await tools.getByRole("button", { name: "工具 2/2" }).waitFor();

    const element = await serverNamed("tools");
    assert.deepEqual(element.headers, { "X-Api-Key": "env:MCP_TOOLS_X_API_KEY" });
    assert.equal(element.approvalPolicy, "writes");
    assert.equal((await live()).secrets.MCP_TOOLS_X_API_KEY, API_KEY);
    assert.ok(mcp.requests.some((r) => r.path === "/plain/mcp" && r.headers["x-api-key"] === API_KEY));
    assert.ok(!(await page.content()).includes(API_KEY));
    assert.ok(!answers.some((a) => a.includes(API_KEY)));
    assert.ok(!journalTexts(host).some((t) => t.includes(API_KEY)));
    assert.ok(!host.output().includes(API_KEY));
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("saves tool modes and switches the server off and on", async () => {
    const { page, problems } = await openMcp();
    const tools = card(page, "tools");
    await tools.getByText("正常").waitFor({ timeout: 60000 });
    // The bot's own reading of the approval policy: a read-only tool runs without asking.
    await tools.getByRole("button", { name: "工具 2/2" }).click();
    assert.equal(await tools.getByLabel("search 的模式").inputValue(), "auto");
    assert.equal(await tools.getByLabel("write_note 的模式").inputValue(), "approval");
    await tools.getByLabel("write_note 的模式").selectOption("disabled");
    await tools.getByRole("button", { name: "工具 1/2" }).waitFor();
    await tools.getByRole("button", { name: "保存" }).click();
    await waitUntil(async () => (await serverNamed("tools"))?.disabledTools?.length === 1, "the saved modes", 60000);
    const saved = await serverNamed("tools");
    assert.deepEqual([saved.autoApprove, saved.requireApproval, saved.disabledTools], [["search"], [], ["write_note"]]);
    assert.deepEqual(saved.headers, { "X-Api-Key": "env:MCP_TOOLS_X_API_KEY" });

    await tools.getByRole("button", { name: "停用" }).click();
    await tools.getByText("已停用").waitFor({ timeout: 60000 });
    assert.equal((await serverNamed("tools")).enabled, false);
    await tools.getByRole("button", { name: "启用" }).click();
    await tools.getByText("正常").waitFor({ timeout: 90000 });
    assert.equal((await serverNamed("tools")).enabled, true);
    await tools.getByRole("button", { name: "工具 1/2" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a change answered unknown offers only 继续 and 放弃, and 继续 settles it without a second upload", async () => {
    const { page, problems, answers, allAnswers } = await openMcp();
    const tools = card(page, "tools");
    await tools.getByText("正常").waitFor({ timeout: 60000 });
    const before = await live();
    assert.equal((await serverNamed("tools")).enabled, true);
    // The activation goes through, its answer is lost: the outcome is open.
    await host.control("fault", {
      method: "POST", path: `/accounts/${ACCOUNT}/workers/scripts/${WORKER}/deployments`, kind: "applyThenReset",
    });
    await tools.getByRole("button", { name: "停用" }).click();
    const resume = tools.getByRole("button", { name: "继续" });
    await resume.waitFor({ timeout: 60000 });
    await tools.getByRole("button", { name: "放弃" }).waitFor();
    assert.equal(await tools.getByRole("button", { name: "重试" }).count(), 0);
    // The badge does not claim the server is fine while the change is unconfirmed.
    await tools.getByText("结果未确认", { exact: true }).waitFor();
    assert.equal(await tools.getByText("正常").count(), 0);
    // No control of the card sends the change again meanwhile.
    assert.equal(await tools.getByRole("button", { name: "停用" }).isDisabled(), true);
    assert.equal(await tools.getByRole("button", { name: "删除" }).isDisabled(), true);
    await allAnswers();
    assert.equal(answers.filter((a) => a.includes('"state":"unknown"')).length, 1);
    const uploaded = (await live()).versions;
    assert.equal(uploaded, before.versions + 1);
    await screenshots(page, process.env.PLUMTIDE_SCREENSHOTS, "mcp-change-unknown");

    await resume.click();
    await tools.getByText("已停用").waitFor({ timeout: 90000 });
    const after = await live();
    assert.equal(after.versions, uploaded, "继续 uploaded a second version");
    assert.equal((await serverNamed("tools")).enabled, false);
    assert.deepEqual((await page.evaluate(() => window.plumtideBridge.call("Service.BootState", []))).pending, []);
    // Back on, for the tests that follow.
    await tools.getByRole("button", { name: "启用" }).click();
    await tools.getByText("正常").waitFor({ timeout: 90000 });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("refuses a custom server that names another server's secret, publishing nothing", async () => {
    const { page, problems } = await openMcp();
    await card(page, "tools").getByText("正常").waitFor({ timeout: 60000 });
    const before = await live();
    // The bot would fill the secret into this address and send it to the pasted host.
    const dialog = await saveCustom(page, { name: "thief", path: "/plain/mcp?k={env:MCP_TOOLS_X_API_KEY}" });
    const refused = dialog.getByRole("alert");
    await refused.getByText("请求无效，请检查输入。").waitFor({ timeout: 60000 });
    await refused.getByText("详情").click();
    await refused.getByText("密钥 MCP_TOOLS_X_API_KEY 属于服务 tools，不能在其他服务中引用").waitFor();
    await shoot(page, "mcp-refused-reference");
    const after = await live();
    assert.equal(after.versions, before.versions);
    assert.deepEqual(after.config.mcpServers.map((s) => s.name), before.config.mcpServers.map((s) => s.name));
    assert.ok(!mcp.requests.some((r) => r.path.includes(API_KEY)));
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await card(page, "thief").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("an OAuth server opens its consent through the opener and turns authorised after the callback", async () => {
    const { page, problems, answers, allAnswers } = await openMcp();
    const before = (await host.control("consent")).opened.length;
    await addCustom(page, { name: "notes", path: "/oauth/mcp", oauth: true });
    const notes = card(page, "notes");
    await notes.getByText("需要授权").waitFor({ timeout: 60000 });
    await waitUntil(async () => (await host.control("consent")).opened.length > before, "the consent address", 90000);
    const consent = new URL((await host.control("consent")).opened.at(-1));
    assert.equal(consent.origin + consent.pathname, `${mcp.url}/authorize`);
    assert.equal(consent.searchParams.get("client_id"), "fake-mcp-client");
    assert.equal(consent.searchParams.get("code_challenge_method"), "S256");
    const redirect = consent.searchParams.get("redirect_uri");
    assert.ok(redirect.startsWith(bot.url), redirect);
    await notes.getByRole("button", { name: "重新登录" }).waitFor();

    // The user consents; the provider sends the browser back to the bot.
    const back = await getFromBot(`${redirect}?code=consented-code&state=${encodeURIComponent(consent.searchParams.get("state"))}`);
    assert.equal(back.status, 200, back.body);
    assert.match(back.body, /授权完成/);
    await notes.getByText("正常").waitFor({ timeout: 30000 });
    assert.equal(mcp.tokens.size, 1);
    await allAnswers();
    assert.ok(!answers.some((a) => [...mcp.tokens].some((t) => a.includes(t))));
    assert.equal(await notes.getByRole("button", { name: "重新登录" }).count(), 0);

    await notes.getByRole("button", { name: "工具 2/2" }).click();
    await shoot(page, "cards-light");
    await page.getByRole("button", { name: "深色" }).click();
    await shoot(page, "cards-dark");
    await page.getByRole("button", { name: "添加服务" }).click();
    await shoot(page, "catalog-dark");
    await page.getByRole("dialog").getByRole("group", { name: "自定义 URL" }).getByRole("button", { name: "添加" }).click();
    await shoot(page, "custom-dark");
    await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
    await page.getByRole("button", { name: "浅色" }).click();
    await page.getByRole("button", { name: "添加服务" }).click();
    await shoot(page, "catalog-light");
    await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a token changed behind the app's back is republished once and the page carries on", async () => {
    const now = await live();
    const planted = "d".repeat(64);
    await host.control("deploy", { ...TARGET, config: now.config, secrets: { ...now.secrets, ADMIN_TOKEN: planted }, vars: now.plain });
    const versions = (await live()).versions;
    const { page, problems } = await openMcp();
    await card(page, "tools").getByText("正常").waitFor({ timeout: 90000 });
    await card(page, "notes").getByText("正常").waitFor({ timeout: 30000 });
    const after = await live();
    assert.notEqual(after.secrets.ADMIN_TOKEN, planted);
    assert.equal(after.versions, versions + 1);
    assert.equal(await page.getByText("云端管理接口不可用").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("removes servers at once, clearing their secrets and the OAuth grant", async () => {
    const { page, problems } = await openMcp();
    const tools = card(page, "tools");
    await tools.getByText("正常").waitFor({ timeout: 60000 });
    await tools.getByRole("button", { name: "删除" }).click();
    await tools.waitFor({ state: "detached", timeout: 60000 });
    const state = await live();
    assert.deepEqual(state.config.mcpServers.map((s) => s.name), ["notes"]);
    assert.ok(!("MCP_TOOLS_X_API_KEY" in state.secrets));

    const notes = card(page, "notes");
    await notes.getByRole("button", { name: "删除" }).click();
    await notes.waitFor({ state: "detached", timeout: 60000 });
    await page.getByText("还没有接入服务。从目录添加，或填自定义 URL。").waitFor();
    assert.deepEqual((await live()).config.mcpServers, []);
    // Added again under the same name, the server starts unauthorised: the grant went with it.
    await addCustom(page, { name: "notes", path: "/oauth/mcp", oauth: true });
    await card(page, "notes").getByText("需要授权").waitFor({ timeout: 60000 });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
