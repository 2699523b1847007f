// Taking over a Worker that holds a plain-text credential, through the page in headless chromium
// and the test bridge host: the preview asks for the value, the confirmation moves it into a
// Worker secret, and the credential shows up nowhere on this side afterwards. With
// PLUMTIDE_SCREENSHOTS=<dir> it also saves the preview in light and dark at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { describe, it } from "node:test";
import { filesUnder } from "./harness.mjs";
import { browserForTests, screenshots, seedDeployment, withHost } from "./session.mjs";

const ACCOUNT = "e5".repeat(16);
const WORKER = "plumtide-bot";
const MODEL = { provider: "workers-ai", id: "@cf/openai/gpt-oss-120b" };
const shots = process.env.PLUMTIDE_SCREENSHOTS;

const browser = browserForTests();

describe("importing a Worker with a plain-text MCP token", () => {
  it("moves the token into a Worker secret and keeps it out of every answer, the output and the data folder", async () => {
    const token = `Bearer mcp-e2e-${randomBytes(12).toString("hex")}`;
    const secret = token.slice("Bearer ".length);
    // Signed in, with the Worker not yet taken over.
    const setup = (host) =>
      seedDeployment(
        host,
        {
          account: ACCOUNT,
          script: WORKER,
          config: {
            schemaVersion: 1,
            owner: { telegramUserIds: [11] },
            models: { butler: MODEL, task: MODEL },
            mcpServers: [{ name: "search", url: "https://mcp.example.com/mcp", headers: { Authorization: token } }],
          },
          secrets: { ADMIN_TOKEN: randomBytes(16).toString("hex") },
        },
        { selected: false },
      );
    await withHost(browser, { setup, answers: true }, async ({ host, page, problems, allAnswers }) => {
      await page.getByText("连接已有服务").click();
      const row = page.locator(".worker-row").filter({ hasText: WORKER });
      await row.getByRole("button", { name: "检查并接管" }).click({ timeout: 30000 });
      await page.getByText("发现明文凭据，需要迁移为密钥").waitFor({ timeout: 30000 });
      await page.getByText("/mcpServers/0/headers/Authorization → env:MCP_SEARCH_AUTHORIZATION").waitFor();
      await page.getByText("请轮换已迁移的凭据 MCP_SEARCH_AUTHORIZATION；旧版本仍保留明文。").waitFor();
      await page.getByText("Authorization 需要填写完整值（包括 `Bearer ` 前缀）。").waitFor();
      await screenshots(page, shots, "import-preview");

      await page.getByLabel("MCP_SEARCH_AUTHORIZATION 的值").fill(token);
      await page.getByRole("button", { name: "确认配置并接管" }).click();
      await page.getByText("已有服务已连接").waitFor({ timeout: 30000 });
      await screenshots(page, shots, "import-result");

      const live = await host.control("worker", { account: ACCOUNT, script: WORKER });
      assert.equal(live.config.mcpServers[0].headers.Authorization, "env:MCP_SEARCH_AUTHORIZATION");
      assert.ok(!JSON.stringify(live.config).includes(secret));
      assert.equal(live.secrets.MCP_SEARCH_AUTHORIZATION, token);
      assert.ok(live.secrets.ADMIN_TOKEN);
      assert.equal(live.versions, 2);

      // The configuration as the page reads it now holds the reference only.
      await page.evaluate(() => window.plumtideBridge.call("Service.GetConfig", []).catch(() => null));
      // The user goes on into the frame of the adopted deployment.
      await page.getByRole("button", { name: "进入管理首页" }).click();
      await page.getByRole("heading", { name: "服务概览" }).waitFor({ timeout: 30000 });
      const seen = await allAnswers();
      assert.ok(seen.length > 0);
      for (const answer of seen) assert.ok(!answer.includes(secret), `answer: ${answer}`);
      assert.ok(!host.output().includes(secret), "the host's output holds the token");
      const files = filesUnder(host.home);
      assert.ok(files.length > 0);
      for (const [path, bytes] of files) assert.ok(!bytes.includes(secret), `file ${path}`);
      assert.deepEqual(problems, []);
    });
  });
});
