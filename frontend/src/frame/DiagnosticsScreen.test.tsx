import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "./App";
import { clickTwice, failure, installBridge, never, readyAnswers, removeBridge, type Answer } from "../test/fakeBridge";
import { byteLength, diagnosticsFileName } from "../screens/diagnostics/download";

const saved: { name: string; text: string }[] = [];

beforeEach(() => {
  saved.length = 0;
  // The download as the page starts it: a link to a blob with the file name.
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:report");
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ name: this.download, text: "" });
  });
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});

const catalog = {
  providers: [
    { id: "workers-ai", name: "Workers AI", keyless: true, models: [{ id: "@cf/google/gemma-4-26b-a4b-it", name: "Gemma 4" }] },
    { id: "anthropic", name: "Anthropic", models: [{ id: "claude-a", name: "Claude A" }] },
  ],
};

function answers(over: Record<string, Answer> = {}) {
  return readyAnswers({
    Status: () => [{ kind: "model", state: "unknown", observedAt: "2026-12-14T08:00:00Z", detail: "未找到可用证据（日志可能未保存或被采样）" }],
    CachedStatus: () => ({ data: null, savedAt: "" }),
    ModelCatalog: () => catalog,
    ...over,
  });
}

async function openDiagnostics() {
  render(<App />);
  fireEvent.click(await screen.findByRole("button", { name: "诊断" }));
  expect(await screen.findByRole("heading", { name: "诊断" })).toBeTruthy();
  // The catalogue has arrived: the picker shows the default model by its name.
  await waitFor(() => expect(screen.getByRole("button", { name: "测试模型" }).textContent).toBe("Gemma 4"));
}

describe("diagnostics", () => {
  it("names the file by today's UTC date and counts bytes, not characters", () => {
    expect(diagnosticsFileName(new Date("2026-12-14T23:59:59Z"))).toBe("plumtide-diagnostics-2026-12-14.json");
    expect(diagnosticsFileName(new Date("2026-12-14T16:30:00-08:00"))).toBe("plumtide-diagnostics-2026-12-15.json");
    expect(byteLength("状态")).toBe(6);
  });

  it("shows the status rows and exports the report as a download", async () => {
    const doc = '{\n  "schemaVersion": 1,\n  "items": [],\n  "events": []\n}';
    let fail = true;
    const bridge = installBridge(answers({
      ExportDiagnostics: () => {
        if (fail) throw failure("app: read deployment snapshot: cloudflare: resource not found");
        return doc;
      },
    }));
    await openDiagnostics();
    expect(await screen.findByText("状态检查")).toBeTruthy();
    expect(screen.getByText("没有证据时显示「未知」。")).toBeTruthy();
    expect(screen.getAllByText("未知").length).toBeGreaterThan(0);

    fireEvent.click(screen.getByRole("button", { name: "导出诊断" }));
    const retry = await screen.findByRole("button", { name: "重新导出" });
    expect(saved).toEqual([]);
    fail = false;
    fireEvent.click(retry);
    await waitFor(() => expect(saved.map((s) => s.name)).toEqual([diagnosticsFileName(new Date())]));
    // Done only once the window shell says the file was written.
    expect(screen.queryByText("导出完成")).toBeNull();
    act(() => bridge.emit("download-finished", { name: "report.json", outcome: "saved", message: "" }));
    expect(await screen.findByText("导出完成")).toBeTruthy();
    expect(screen.getByText(`已导出（${doc.length}字节），敏感字段已脱敏。`)).toBeTruthy();
    expect(screen.getByText("文件：report.json")).toBeTruthy();
  });

  it.each([
    ["cancelled in the save panel", { name: "x.json", outcome: "cancelled", message: "" }, "已取消保存，没有写入文件。", null],
    ["failed to write", { name: "x.json", outcome: "failed", message: "Error opening file: Permission denied" },
      "文件没有保存成功，请换个位置重试。", "Error opening file: Permission denied"],
  ])("a download %s says so instead of 导出完成", async (_name, payload, text, detail) => {
    const bridge = installBridge(answers({ ExportDiagnostics: () => "{}" }));
    await openDiagnostics();
    fireEvent.click(screen.getByRole("button", { name: "导出诊断" }));
    await waitFor(() => expect(saved).toHaveLength(1));
    act(() => bridge.emit("download-finished", payload));
    expect(await screen.findByText(text)).toBeTruthy();
    if (detail) expect(screen.getByText(detail)).toBeTruthy();
    expect(screen.queryByText("导出完成")).toBeNull();
    expect(screen.getByRole("button", { name: "导出诊断" }).hasAttribute("disabled")).toBe(false);
  });

  it("without status items says so", async () => {
    installBridge(answers({ Status: () => [] }));
    await openDiagnostics();
    expect(await screen.findByText("暂无状态数据，不代表服务已停止。")).toBeTruthy();
  });

  it("tests a model after asking, then empties the key", async () => {
    const bridge = installBridge(answers({
      ProbeModel: () => ({ kind: "model", state: "unverified", source: "local", observedAt: "2026-12-14T08:00:00Z",
        detail: "probe_ok（本机探测，不代表云端收发正常）" }),
    }));
    await openDiagnostics();
    const test = within(screen.getByText("模型连接测试").closest("section")!);
    expect(test.getByRole("button", { name: "测试模型" }).textContent).toBe("Gemma 4");
    expect(test.getByText("Workers AI 由已登录的 Cloudflare 账号提供，云端服务不需要密钥；这里的本机测试要填一个 Cloudflare API 令牌。")).toBeTruthy();
    const button = test.getByRole("button", { name: "测试模型连接" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);

    const key = test.getByPlaceholderText("已有密钥不可读，需重新输入") as HTMLInputElement;
    fireEvent.change(key, { target: { value: "cf-token-1" } });
    fireEvent.click(button);
    const dialog = screen.getByRole("dialog", { name: "运行模型连接测试？" });
    expect(within(dialog).getByText("会真实调用一次模型，可能产生费用；密钥不写入云端。")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("确认并测试"));
    expect(await test.findByText("测试结果")).toBeTruthy();
    expect(test.getAllByText("本机测试").length).toBeGreaterThan(0);
    expect(test.getByText("本机探测，不代表云端收发正常")).toBeTruthy();
    expect(key.value).toBe("");
    expect(bridge.calls.find((c) => c.name === "Service.ProbeModel")?.args).toEqual([
      "workers-ai", "@cf/google/gemma-4-26b-a4b-it", "cf-token-1", "", "",
    ]);
  });

  it("a model reference without a model is refused before the probe; a failed probe offers a new test", async () => {
    let calls = 0;
    const bridge = installBridge(answers({
      ProbeModel: () => {
        calls++;
        throw failure("app: model probe failed: provider returned HTTP 401");
      },
    }));
    await openDiagnostics();
    const test = within(screen.getByText("模型连接测试").closest("section")!);
    fireEvent.change(test.getByRole("combobox", { name: "测试供应商" }), { target: { value: "anthropic" } });
    fireEvent.keyDown(test.getByRole("searchbox", { name: "搜索模型" }), { key: "Escape" });
    const key = test.getByPlaceholderText("已有密钥不可读，需重新输入") as HTMLInputElement;
    fireEvent.change(key, { target: { value: "sk-ant-1" } });
    fireEvent.click(test.getByRole("button", { name: "测试模型连接" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("确认并测试"));
    expect(await test.findByText("请选择要测试的模型。")).toBeTruthy();
    expect(calls).toBe(0);
    expect(key.value).toBe("");

    fireEvent.click(test.getByRole("button", { name: "测试模型" }));
    fireEvent.click(test.getByText("Claude A"));
    fireEvent.change(key, { target: { value: "sk-ant-1" } });
    fireEvent.click(test.getByRole("button", { name: "测试模型连接" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("确认并测试"));
    expect(await test.findByText("app: model probe failed: provider returned HTTP 401")).toBeTruthy();
    expect(test.getByRole("button", { name: "重新测试" })).toBeTruthy();
    await waitFor(() => expect(calls).toBe(1));
    expect(bridge.calls.find((c) => c.name === "Service.ProbeModel")?.args.slice(0, 2)).toEqual(["anthropic", "claude-a"]);
  });

  it("a typed key is an unsaved edit", async () => {
    installBridge(answers());
    await openDiagnostics();
    fireEvent.change(screen.getByPlaceholderText("已有密钥不可读，需重新输入"), { target: { value: "k" } });
    fireEvent.click(screen.getByRole("button", { name: "服务概览" }));
    expect(screen.getByRole("dialog", { name: "有未保存的更改" })).toBeTruthy();
  });

  it("two quick clicks on the test's confirmation make one call", async () => {
    const bridge = installBridge(answers({ ProbeModel: never }));
    await openDiagnostics();
    fireEvent.change(screen.getByPlaceholderText("已有密钥不可读，需重新输入"), { target: { value: "cf-token-1" } });
    fireEvent.click(screen.getByRole("button", { name: "测试模型连接" }));
    clickTwice(within(screen.getByRole("dialog")).getByText("确认并测试"), fireEvent.click);
    await waitFor(() => expect(bridge.count("ProbeModel")).toBe(1));
  });
});
