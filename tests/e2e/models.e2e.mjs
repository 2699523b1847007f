// The models page in headless chromium through the test bridge host and its Cloudflare
// emulator: the page as built, the real service object behind it. Changing the butler model and
// publishing goes through the preview dialog to a published result that is live in the emulator;
// a change made in the emulator after the page loaded is refused as a conflict; a key typed for a
// custom endpoint is tested against a model provider faked on loopback.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { chooseDarkAppearance } from "./harness.mjs";
import { browserForTests, seedDeployment, withHost } from "./session.mjs";

const ACCOUNT = "c3".repeat(16);
const WORKER = "plumtide-bot";
const SONNET = { provider: "anthropic", id: "claude-sonnet-4-5" };
const HAIKU = { provider: "anthropic", id: "claude-haiku-4-5" };
const config = (butler) => ({
  schemaVersion: 1,
  owner: { telegramUserIds: [11] },
  models: { butler, task: SONNET },
  mcpServers: [],
});
const INSTALLED_SECRETS = {
  MODEL_KEY_ANTHROPIC: "sk-ant-installed-key-000000",
  TELEGRAM_BOT_TOKEN: "123456:installed-telegram-token",
};

const browser = browserForTests();

const deployment = (butler) => ({
  account: ACCOUNT,
  script: WORKER,
  config: config(butler),
  secrets: INSTALLED_SECRETS,
  vars: { ACTIVE_CHANNEL: "telegram" },
});

// A fresh host with the installed bot, signed in and selected, and a tab on the models page.
function onModels(viewport, body) {
  return withHost(browser, { viewport, setup: (host) => seedDeployment(host, deployment(SONNET)) }, async (tab) => {
    const { page } = tab;
    await page.getByRole("navigation").getByText("模型", { exact: true }).click();
    await page.getByRole("heading", { name: "模型", exact: true }).waitFor();
    // The live configuration has arrived: the butler's picker shows its model.
    await page.getByRole("combobox", { name: "管家供应商" }).and(page.locator(":enabled")).waitFor({ timeout: 30000 });
    await body(tab);
  });
}

// A model provider on loopback speaking the chat completions API: it answers 200 to the one key it
// accepts and 401 to any other, and keeps what each request carried.
async function fakeProvider(acceptedKey) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => {
      body += d;
    });
    req.on("end", () => {
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization, body });
      res.setHeader("Content-Type", "application/json");
      if (req.headers.authorization !== `Bearer ${acceptedKey}`) {
        res.statusCode = 401;
        res.end(JSON.stringify({ error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } }));
        return;
      }
      res.end(JSON.stringify({
        id: "chatcmpl-1",
        object: "chat.completion",
        model: "fake-chat",
        choices: [{ index: 0, message: { role: "assistant", content: "p" }, finish_reason: "length" }],
      }));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

async function chooseButler(page, label) {
  await page.getByRole("button", { name: "管家模型" }).click();
  await page.locator(".model-row-label", { hasText: label }).first().click();
}

describe("the models page through the test bridge host", () => {
  it("changing the butler model publishes through the preview to a live configuration", async () => {
    await onModels({ width: 1024, height: 720 }, async ({ host, page, problems }) => {
      await chooseButler(page, "Haiku");
      await page.getByRole("button", { name: "保存并发布" }).click();
      const dialog = page.getByRole("dialog", { name: "确认保存并发布" });
      await dialog.getByText("这次发布会：").waitFor({ timeout: 30000 });
      assert.ok((await dialog.locator(".step").count()) > 0, "the preview lists its steps");
      await dialog.getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByText("配置已发布。").waitFor({ timeout: 30000 });
      const card = page.locator(".result-card");
      await card.getByRole("heading", { name: "发布结果" }).waitFor();
      await card.locator(".badge", { hasText: "已发布" }).waitFor();
      await card.getByText(/^操作 ID：\S+/).waitFor();

      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.deepEqual(live.config.models, { butler: HAIKU, task: SONNET });
      assert.equal(live.secrets.MODEL_KEY_ANTHROPIC, INSTALLED_SECRETS.MODEL_KEY_ANTHROPIC);
      // The reloaded configuration is the new start: nothing is left to publish.
      await page.getByRole("button", { name: "保存并发布" }).and(page.locator(":disabled")).waitFor();

      const shots = process.env.PLUMTIDE_SCREENSHOTS;
      if (shots) {
        mkdirSync(shots, { recursive: true });
        for (const [w, h] of [[1024, 720], [640, 480]]) {
          await page.setViewportSize({ width: w, height: h });
          await page.screenshot({ path: `${shots}/models-${w}x${h}-light.png`, fullPage: true });
        }
        await page.setViewportSize({ width: 1024, height: 720 });
        await chooseDarkAppearance(page);
        for (const [w, h] of [[1024, 720], [640, 480]]) {
          await page.setViewportSize({ width: w, height: h });
          await page.screenshot({ path: `${shots}/models-${w}x${h}-dark.png`, fullPage: true });
        }
      }
      assert.deepEqual(problems, []);
    });
  });

  it("a change made in the emulator after the page loaded is a conflict and publishes nothing", async () => {
    const key = `sk-ant-e2e-${randomBytes(12).toString("hex")}`;
    await onModels({ width: 1024, height: 720 }, async ({ host, page }) => {
      await host.control("deploy", deployment(HAIKU));
      const before = await host.control("worker", { account: ACCOUNT, script: WORKER });
      await chooseButler(page, "Opus");
      await page.getByRole("group", { name: /密钥$/ }).first().getByPlaceholder("已配置；输入新值才会替换").fill(key);
      await page.getByRole("button", { name: "保存并发布" }).click();
      const box = page.getByRole("alert").last();
      await box.waitFor({ timeout: 30000 });
      await box.getByRole("button", { name: "重新加载配置" }).waitFor();
      assert.ok(!(await page.content()).includes(key), "the typed key is not on the page");

      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.equal(live.versions, before.versions);
      assert.deepEqual(live.config.models, { butler: HAIKU, task: SONNET });
      assert.equal(live.secrets.MODEL_KEY_ANTHROPIC, INSTALLED_SECRETS.MODEL_KEY_ANTHROPIC);

      // Reloading keeps the edit and says the cloud changed.
      await box.getByRole("button", { name: "重新加载配置" }).click();
      await page.getByText("云端配置已更新").waitFor({ timeout: 30000 });
    });
  });

  it("a custom endpoint shows its checks, is offered to the pickers and is published", async () => {
    await onModels({ width: 1024, height: 720 }, async ({ host, page }) => {
      await page.getByRole("button", { name: "添加自定义端点" }).click();
      const dialog = page.getByRole("dialog", { name: "添加自定义端点" });
      const save = dialog.getByRole("button", { name: "保存端点" });
      await dialog.getByPlaceholder("my-proxy").fill("anthropic");
      await dialog.getByText("与内置厂商重名：anthropic").waitFor();
      assert.ok(await save.isDisabled());
      await dialog.getByPlaceholder("my-proxy").fill("my-proxy");
      await dialog.getByPlaceholder("https://").fill("http://example.com/v1");
      await dialog.getByText("必须 https://；localhost 可用 http://").waitFor();
      await dialog.getByPlaceholder("https://").fill("http://localhost:8080/v1");
      await dialog.getByText("至少一个模型").waitFor();
      await dialog.getByLabel("模型 ID（用逗号分隔）").fill("m1，m2");
      await save.click();
      await page.getByText("模型：m1、m2").waitFor();

      await page.getByRole("button", { name: "保存并发布" }).click();
      await page.getByRole("dialog", { name: "确认保存并发布" }).getByRole("button", { name: "确认保存并发布" }).click();
      await page.getByText("配置已发布。").waitFor({ timeout: 30000 });
      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.deepEqual(live.config.models.customProviders, [
        { id: "my-proxy", api: "openai-completions", baseUrl: "http://localhost:8080/v1", models: [{ id: "m1" }, { id: "m2" }] },
      ]);
    });
  });

  it("a key typed for a custom endpoint is tested against the provider, and a refused key is shown as refused", async () => {
    const good = `sk-e2e-good-${randomBytes(12).toString("hex")}`;
    const wrong = `sk-e2e-wrong-${randomBytes(12).toString("hex")}`;
    const provider = await fakeProvider(good);
    try {
      await onModels({ width: 1024, height: 720 }, async ({ host, page, problems }) => {
        await page.getByRole("button", { name: "添加自定义端点" }).click();
        const dialog = page.getByRole("dialog", { name: "添加自定义端点" });
        await dialog.getByPlaceholder("my-proxy").fill("fake-provider");
        await dialog.getByPlaceholder("https://").fill(provider.baseUrl);
        await dialog.getByLabel("模型 ID（用逗号分隔）").fill("fake-chat");
        await dialog.getByRole("button", { name: "保存端点" }).click();
        await page.getByText("模型：fake-chat").waitFor();

        // The butler on the endpoint's model brings up the endpoint's key row.
        await page.getByRole("combobox", { name: "管家供应商" }).selectOption("fake-provider");
        await page.locator(".model-row-label", { hasText: "fake-chat" }).first().click();
        const row = page.getByRole("group", { name: "fake-provider密钥" });
        await row.getByText("未配置", { exact: true }).waitFor();
        const field = row.getByPlaceholder("输入新密钥");
        const test = row.getByRole("button", { name: "测试连接" });
        assert.ok(await test.isDisabled(), "nothing typed, nothing to test");

        const probe = async (key) => {
          await field.fill(key);
          await test.click();
          const ask = page.getByRole("dialog", { name: "运行模型连接测试？" });
          await ask.getByText("会真实调用一次模型，可能产生费用。").waitFor();
          await ask.getByRole("button", { name: "确认测试" }).click();
          await ask.waitFor({ state: "detached" });
          await test.and(page.locator(":enabled")).waitFor({ timeout: 30000 });
        };

        await probe(good);
        const result = row.locator(".probe-result");
        await result.getByText("本机探测，不代表云端收发正常").waitFor({ timeout: 30000 });
        await result.getByText(/^来源：本机测试/).waitFor();
        await result.getByText("只验证这台机器上的密钥。").waitFor();
        assert.equal(await row.getByRole("alert").count(), 0);
        assert.equal(provider.requests.length, 1);
        const sent = provider.requests[0];
        assert.equal(sent.method, "POST");
        assert.equal(sent.path, "/v1/chat/completions");
        assert.equal(sent.authorization, `Bearer ${good}`);
        assert.equal(JSON.parse(sent.body).model, "fake-chat");
        // The typed key stays for another test or the publish.
        assert.equal(await field.inputValue(), good);

        await probe(wrong);
        const box = row.getByRole("alert");
        await box.waitFor({ timeout: 30000 });
        await box.getByRole("button", { name: "重新测试" }).waitFor();
        await box.getByText("供应商拒绝了这个密钥，请检查后重新输入。").waitFor();
        // The provider's own text stays folded under 详情.
        assert.equal(await box.getByText("app: model probe failed: provider returned HTTP 401").isVisible(), false);
        await box.getByText("详情").click();
        await box.getByText("app: model probe failed: provider returned HTTP 401").waitFor();
        assert.equal(await result.count(), 0, "a refused key leaves no passed result behind");
        assert.equal(provider.requests.length, 2);
        assert.equal(provider.requests[1].authorization, `Bearer ${wrong}`);

        const text = await page.locator("body").innerText();
        for (const key of [good, wrong]) {
          assert.ok(!text.includes(key), "no typed key in the page text");
          assert.ok(!host.output().includes(key), "no typed key in the host's log");
        }
        assert.deepEqual(problems, []);
      });
    } finally {
      await provider.close();
    }
  });

  it("a live configuration whose endpoint lacks its models is refused, shown in the error box, and a publish replacing it still works", async () => {
    const broken = deployment(SONNET);
    broken.config = {
      ...broken.config,
      models: { ...broken.config.models, customProviders: [{ id: "bare", api: "openai-completions", baseUrl: "https://bare.example/v1" }] },
    };
    await withHost(browser, { setup: (host) => seedDeployment(host, broken) }, async ({ host, page, problems }) => {
      await page.getByRole("navigation").getByText("模型", { exact: true }).click();
      await page.getByText("配置格式版本不受支持。").waitFor({ timeout: 30000 });
      await page.getByRole("navigation", { name: "主导航" }).waitFor();
      const call = (name, ...args) =>
        page.evaluate(([n, a]) => window.plumtideBridge.call(n, a).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: e.message })), [name, args]);
      const read = await call("Service.GetConfig");
      assert.deepEqual(read, { ok: false, e: "UNSUPPORTED_SCHEMA: PLUMTIDE_CONFIG 不是有效的 JSON" });
      const repaired = await call("Service.PublishConfig", { customProviders: [] });
      assert.ok(repaired.ok, repaired.e);
      assert.equal(repaired.v.state, "published");
      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.deepEqual(live.config.models.customProviders ?? [], []);
      assert.ok((await call("Service.GetConfig")).ok);
      assert.deepEqual(problems, []);
    });
  });
});

