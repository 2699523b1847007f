// Every screen that starts remote work, answered with a failure whose operation was journalled and
// whose outcome is open: the screen offers 继续 (and 放弃), never a retry or a second send of the
// call, and 继续 resumes that operation.
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../data/queries";
import { failure, installBridge, readyAnswers, removeBridge, type Answer } from "../test/fakeBridge";
import EntriesScreen from "./entries/EntriesScreen";
import McpScreen from "./mcp/McpScreen";
import ModelsScreen from "./models/ModelsScreen";
import UpdatesScreen from "./updates/UpdatesScreen";
import { ResultCard } from "../ui/ResultCard";

afterEach(() => {
  cleanup();
  removeBridge();
  window.sessionStorage.clear();
});

const OPEN = { operationId: "op-open", state: "unknown", workerName: "plumtide-bot", steps: [] };
const lost = () => Promise.reject(failure("UPLOAD_REJECTED: the activation's answer was lost", OPEN));

const GH = { name: "gh", url: "https://gh.example/mcp", catalogId: "github", oauth: false };
const config = {
  accountId: "a".repeat(32), workerName: "plumtide-bot", fingerprint: "f".repeat(64), activeVersionCount: 1,
  configPresent: true, activeChannel: "telegram", ownerUserIds: [1],
  butlerModel: { provider: "anthropic", id: "claude-a" }, taskModel: { provider: "anthropic", id: "claude-a" },
  customProviders: [], mcpServers: [GH],
  secrets: [{ name: "TELEGRAM_BOT_TOKEN", configured: true }, { name: "MODEL_KEY_ANTHROPIC", configured: true }],
};
const modelCatalog = {
  providers: [{ id: "anthropic", name: "Anthropic", models: [{ id: "claude-a", name: "Claude A" }, { id: "claude-b", name: "Claude B" }] }],
};
const mcpCatalog = [{ id: "deepwiki", name: "DeepWiki", category: "开发", description: "DeepWiki", oauth: false, fields: [] }];

// What the upgrade's progress query reports after the call: the open record it left.
function upgradeAnswers(): Record<string, Answer> {
  let last: unknown = null;
  let error = "";
  return {
    UpgradeAvailable: () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }),
    Upgrade: () => {
      [last, error] = [OPEN, "UPLOAD_REJECTED: the activation's answer was lost"];
      return lost();
    },
    UpgradeProgress: () => ({ running: false, result: last, ...(error ? { error } : {}) }),
  };
}

const click = async (name: string | RegExp, scope = screen) => fireEvent.click(await scope.findByRole("button", { name }));

interface Case {
  name: string;
  screen: ReactElement;
  operation: string;
  // The control that would send the call again.
  again: string;
  answers?: Record<string, Answer>;
  act(): Promise<void>;
}

const cases: Case[] = [
  {
    name: "an MCP card's change",
    screen: <McpScreen />,
    operation: "UpdateMcpServer",
    again: "停用",
    act: async () => {
      await within(await screen.findByRole("region", { name: "gh" })).findByText("正常");
      await click("停用");
    },
  },
  {
    name: "the MCP add dialog",
    screen: <McpScreen />,
    operation: "AddMcpServer",
    again: "保存",
    act: async () => {
      await waitFor(() => expect((screen.getByRole("button", { name: "添加服务" }) as HTMLButtonElement).disabled).toBe(false));
      await click("添加服务");
      const dialog = within(screen.getByRole("dialog"));
      fireEvent.click(within(dialog.getByRole("group", { name: "DeepWiki" })).getByRole("button", { name: "添加" }));
      fireEvent.change(dialog.getByLabelText("名称"), { target: { value: "wiki" } });
      fireEvent.click(dialog.getByRole("button", { name: "保存" }));
    },
  },
  {
    name: "the choice of the current entry",
    screen: <EntriesScreen />,
    operation: "SelectEntry",
    again: "保存并发布",
    answers: { SelectEntry: () => Promise.reject(failure("UPLOAD_REJECTED: lost", { ...OPEN, channel: "wechat", configured: false })) },
    act: async () => {
      const current = within(await screen.findByRole("region", { name: "当前消息入口" }));
      fireEvent.click(current.getByRole("radio", { name: /微信/ }));
      fireEvent.click(current.getByRole("button", { name: "保存并发布" }));
    },
  },
  {
    name: "connecting Telegram",
    screen: <EntriesScreen />,
    operation: "ConnectTelegram",
    again: "保存并连接",
    act: async () => {
      const telegram = within(await screen.findByRole("region", { name: "Telegram" }));
      fireEvent.click(telegram.getByRole("button", { name: "更换令牌" }));
      fireEvent.change(telegram.getByLabelText("Bot Token"), { target: { value: "123456789:AAbbCCddEEffGGhhIIjjKKll" } });
      fireEvent.click(telegram.getByRole("button", { name: "保存并连接" }));
    },
  },
  {
    name: "publishing the models page",
    screen: <ModelsScreen />,
    operation: "PublishConfig",
    again: "保存并发布",
    act: async () => {
      // The picker shows the cached configuration before the form has its own; it takes input once it has.
      await waitFor(() => {
        const picker = screen.getByRole("button", { name: "任务模型" }) as HTMLButtonElement;
        expect([picker.textContent, picker.disabled]).toEqual(["Claude A", false]);
      });
      fireEvent.click(screen.getByRole("button", { name: "任务模型" }));
      fireEvent.click(await screen.findByText("Claude B", { selector: ".model-row-label" }));
      await click("保存并发布");
      fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "确认保存并发布" }));
    },
  },
  {
    name: "the cloud upgrade",
    screen: <UpdatesScreen />,
    operation: "Upgrade",
    again: "升级",
    answers: upgradeAnswers(),
    act: async () => {
      await waitFor(() => expect((screen.getByRole("button", { name: "升级" }) as HTMLButtonElement).disabled).toBe(false));
      await click("升级");
      await click("确认升级");
    },
  },
];

const RETRIES = ["重试", "重新发布", "重新升级", "重新连接", "重新检查并部署", "重新确认"];

describe("an open outcome on every screen", () => {
  it.each(cases.map((c) => [c.name, c] as const))("%s offers 继续 and 放弃, and no second send", async (_name, c) => {
    const bridge = installBridge(
      readyAnswers({
        GetConfig: () => config,
        CachedConfig: () => ({ data: null, savedAt: "" }),
        Status: () => [],
        CachedStatus: () => ({ data: [], savedAt: "" }),
        ModelCatalog: () => modelCatalog,
        PreviewConfig: () => [{ id: "upload", state: "planned", message: "上传新配置" }],
        McpCatalog: () => mcpCatalog,
        McpStatus: () => [{ name: "gh", state: "not_required" }],
        ProbeMcp: () => ({ ok: true, tools: [] }),
        UpdateMcpServer: lost,
        AddMcpServer: lost,
        ConnectTelegram: lost,
        PublishConfig: lost,
        ResumeOperation: (id: string) => ({ ...OPEN, operationId: id, state: "published" }),
        ...c.answers,
      }),
    );
    render(<QueryClientProvider client={createQueryClient({ onAuthFailure() {}, onSuccess() {} })}>{c.screen}</QueryClientProvider>);
    await c.act();
    await waitFor(() => expect(screen.getAllByRole("button", { name: "继续" })).toHaveLength(1));
    expect(screen.getAllByRole("button", { name: "放弃" }).length).toBeLessThanOrEqual(1);
    for (const label of RETRIES) expect(screen.queryByRole("button", { name: label })).toBeNull();
    for (const again of screen.queryAllByRole("button", { name: c.again })) expect((again as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    await waitFor(() => expect(bridge.count("ResumeOperation")).toBe(1));
    expect(bridge.calls.find((call) => call.name === "Service.ResumeOperation")!.args).toEqual(["op-open"]);
    expect(bridge.count(c.operation)).toBe(1);
  });
});

describe("the box's own 继续", () => {
  it("a 继续 that fails shows its failure and the state it left, and its retry resumes the same operation once more", async () => {
    let attempt = 0;
    const bridge = installBridge(
      readyAnswers({
        GetConfig: () => config,
        CachedConfig: () => ({ data: null, savedAt: "" }),
        McpCatalog: () => mcpCatalog,
        McpStatus: () => [{ name: "gh", state: "not_required" }],
        ProbeMcp: () => ({ ok: true, tools: [] }),
        UpdateMcpServer: lost,
        ResumeOperation: (id: string) =>
          ++attempt === 1
            ? Promise.reject(failure("VERIFY_FAILED: the live version could not be read", { ...OPEN, operationId: id, state: "needs_input" }))
            : { ...OPEN, operationId: id, state: "published" },
      }),
    );
    render(<QueryClientProvider client={createQueryClient({ onAuthFailure() {}, onSuccess() {} })}><McpScreen /></QueryClientProvider>);
    await cases[0].act();
    await click("继续");
    const gh = within(await screen.findByRole("region", { name: "gh" }));
    expect(await gh.findByText("需要输入")).toBeTruthy();
    const retry = await gh.findByRole("button", { name: "重试" });
    // The failed resume's record is still open: 继续 stays offered beside the retry.
    expect(gh.getAllByRole("button", { name: "继续" })).toHaveLength(1);
    fireEvent.click(retry);
    await waitFor(() => expect(bridge.count("ResumeOperation")).toBe(2));
    expect(bridge.calls.filter((call) => call.name === "Service.ResumeOperation").map((call) => call.args)).toEqual([["op-open"], ["op-open"]]);
    await waitFor(() => expect(gh.queryByRole("button", { name: "重试" })).toBeNull());
    expect(bridge.count("UpdateMcpServer")).toBe(1);
  });
});

describe("the steps of a result card", () => {
  it.each([
    ["waits for 继续", "unknown", false],
    ["needs input", "needs_input", false],
    ["is still applying", "applying", true],
  ])("an answer that %s (%s) shows a step it has not reached at work only while it runs", (_name, state, working) => {
    installBridge(readyAnswers());
    render(
      <QueryClientProvider client={createQueryClient({ onAuthFailure() {}, onSuccess() {} })}>
        <ResultCard result={{ ...OPEN, state, steps: [{ id: "verify", state: "planned", message: "读取部署确认活动版本" }] }} onResume={() => {}} />
      </QueryClientProvider>,
    );
    expect(screen.getByText("读取部署确认活动版本").closest("li")!.className.includes("step-working")).toBe(working);
  });
});
