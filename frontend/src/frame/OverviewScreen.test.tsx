import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "./App";
import { failure, installBridge, never, readyAnswers, removeBridge, type Answer } from "../test/fakeBridge";
import type { ConfigDTO } from "../bridge/types";

afterEach(() => {
  cleanup();
  removeBridge();
});

const config = (over: Partial<ConfigDTO> = {}): ConfigDTO => ({
  accountId: "a".repeat(32),
  workerName: "plumtide-bot",
  fingerprint: "f",
  releaseVersion: "0.1.8",
  activeVersionCount: 1,
  configPresent: true,
  activeChannel: "telegram",
  ownerUserIds: [1],
  butlerModel: { provider: "workers-ai", id: "@cf/google/gemma-4-26b-a4b-it" },
  taskModel: { provider: "anthropic", id: "claude-sonnet-4-5" },
  customProviders: [],
  // Elements that are no named objects are not servers: the MCP page lists two, and so does the count.
  mcpServers: [{ name: "a" }, "junk", { url: "nameless" }, null, { name: "b" }],
  secrets: [],
  ...over,
});

const telegramVerified = {
  kind: "telegram", state: "verified", source: "cloudflare-logs", observedAt: "2026-12-14T08:00:00Z", detail: "poll_ok",
};

function answers(over: Record<string, Answer> = {}) {
  return readyAnswers({
    GetConfig: () => config(),
    Status: () => [telegramVerified],
    CachedConfig: () => ({ data: null, savedAt: "" }),
    CachedStatus: () => ({ data: null, savedAt: "" }),
    CloudflareStatus: () => ({ state: "connected", accountId: "a".repeat(32) }),
    PendingRestore: () => null,
    ...over,
  });
}

describe("overview", () => {
  it("shows the deployment, the active entry's badge, the configuration and the status rows", async () => {
    const bridge = installBridge(answers());
    render(<App />);
    expect(await screen.findByText("plumtide-bot")).toBeTruthy();
    expect(screen.getByText("发布版本 0.1.8")).toBeTruthy();
    const summary = within(screen.getByText("当前消息入口").closest("section")!);
    expect(summary.getByText("Telegram")).toBeTruthy();
    expect(summary.getByText("收发已验证")).toBeTruthy();
    expect(screen.getByText("管家 @cf/google/gemma-4-26b-a4b-it · 任务 claude-sonnet-4-5")).toBeTruthy();
    expect(screen.getByText("已接入 2 个")).toBeTruthy();
    expect(screen.getByText("当前使用 Telegram")).toBeTruthy();
    expect(screen.queryByText("待完成设置")).toBeNull();
    expect(screen.getByText("接收流量：1 个版本")).toBeTruthy();
    expect(screen.getByText("轮询成功")).toBeTruthy();
    expect(bridge.count("CloudflareStatus")).toBe(1);
    expect(bridge.count("PendingRestore")).toBe(1);

    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(bridge.count("PendingRestore")).toBe(2));
    expect(bridge.count("CloudflareStatus")).toBe(2);
    await waitFor(() => expect(bridge.count("GetConfig")).toBe(2));
    expect(bridge.count("Status")).toBe(2);
  });

  it("names what is still to set up and opens its page", async () => {
    installBridge(answers({
      GetConfig: () => config({ activeChannel: undefined, butlerModel: null, taskModel: null, mcpServers: null }),
      Status: () => [],
    }));
    render(<App />);
    expect(await screen.findByText("待完成设置")).toBeTruthy();
    expect(screen.getByText("未配置")).toBeTruthy();
    expect(screen.getByText("未接入")).toBeTruthy();
    expect(screen.getByText("未选择")).toBeTruthy();
    expect(screen.getByText("未设置")).toBeTruthy();
    expect(screen.getByText("状态未知")).toBeTruthy();
    expect(screen.getByText("暂无收发验证记录")).toBeTruthy();
    expect(screen.getByText("暂无状态数据，不代表服务已停止。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "连接消息入口" }));
    expect(await screen.findByRole("heading", { name: "消息入口" })).toBeTruthy();
  });

  it("an expired authorisation shows its banner", async () => {
    installBridge(answers({ CloudflareStatus: () => ({ state: "reauth_required" }) }));
    render(<App />);
    expect(await screen.findByText("授权已过期")).toBeTruthy();
    expect(screen.getByText("重新登录后可继续。")).toBeTruthy();
  });

  it.each([
    ["a corrupt journal", "RESTORE_JOURNAL_CORRUPT: bad", "本机恢复记录无法读取"],
    ["any other failure", "ADMIN_UNAVAILABLE: down", "暂时无法检查未完成的恢复，请刷新。"],
  ])("the restore check failing with %s", async (_name, text, shown) => {
    installBridge(answers({ PendingRestore: () => { throw failure(text); } }));
    render(<App />);
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.getByText("plumtide-bot")).toBeTruthy();
  });

  it("an unfinished restore can be retried, rolled back or dropped", async () => {
    let record: unknown = {
      operationId: "r1", backupPath: "/b/x.zip", snapshotPath: "/b/pre.zip", state: "failed", failureCode: "ADMIN_UNAVAILABLE",
    };
    const bridge = installBridge(answers({
      PendingRestore: () => record,
      RetryRestore: () => {
        // The configuration and status read again behind the answer take their time.
        bridge.answers.GetConfig = never;
        bridge.answers.Status = never;
      },
      AbandonPendingRestore: () => { record = null; },
    }));
    render(<App />);
    const card = (await screen.findByText("数据恢复未完成")).closest("section")!;
    expect(within(card).getByText("失败")).toBeTruthy();
    expect(within(card).getByText("ADMIN_UNAVAILABLE")).toBeTruthy();
    expect(within(card).getByText("上次恢复中途失败。云端可能只写入了一部分。")).toBeTruthy();
    expect(within(card).getByText("恢复前快照：/b/pre.zip")).toBeTruthy();

    fireEvent.click(within(card).getByText("回到恢复前快照"));
    expect(await screen.findByText("恢复已重新执行。")).toBeTruthy();
    expect(bridge.calls.find((c) => c.name === "Service.RetryRestore")?.args).toEqual([true]);
    await waitFor(() => expect(bridge.count("PendingRestore")).toBe(2));

    fireEvent.click(within(screen.getByText("数据恢复未完成").closest("section")!).getByText("放弃记录"));
    const dialog = screen.getByRole("dialog", { name: "放弃未完成的恢复记录？" });
    expect(within(dialog).getByText("只删除本机记录，不恢复也不回滚云端数据。")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("确认放弃记录"));
    expect(await screen.findByText("已清除本机记录，云端未改动。")).toBeTruthy();
    expect(screen.queryByText("数据恢复未完成")).toBeNull();
  });

  it("a running restore without a snapshot offers no rollback", async () => {
    installBridge(answers({
      PendingRestore: () => ({ operationId: "r1", backupPath: "/b/x.zip", snapshotPath: "", state: "running", failureCode: "" }),
    }));
    render(<App />);
    const card = (await screen.findByText("数据恢复未完成")).closest("section")!;
    expect(within(card).getByText("进行中")).toBeTruthy();
    expect(within(card).getByText("恢复前快照：无")).toBeTruthy();
    expect(within(card).getByText("上次恢复没有正常结束。云端可能只写入了一部分。")).toBeTruthy();
    expect(within(card).queryByText("回到恢复前快照")).toBeNull();
  });
});
