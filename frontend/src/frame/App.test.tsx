import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState, type ComponentType } from "react";
import type { ScreenRegistry } from "../screens";
import { screens as realScreens } from "../screens";
import { clickTwice, connected, disconnected, failure, installBridge, never, readyAnswers, removeBridge } from "../test/fakeBridge";
import { App } from "./App";
import { useFrame, useUnsavedEdits } from "../data/context";
import { useConfigData } from "../data/liveData";
import { FreshnessLine, freshnessOf } from "../ui/FreshnessLine";

afterEach(() => {
  cleanup();
  removeBridge();
  delete document.documentElement.dataset.theme;
});

const sidePanel = () => screen.getByRole("navigation", { name: "主导航" });
const pressed = (label: string) => screen.getByRole("button", { name: label }).getAttribute("aria-pressed");

describe("boot", () => {
  it.each([
    ["disconnected", disconnected(), "部署一次，随时管理。"],
    ["connected without a target", { ...connected(), targetSelected: false, targetName: "" }, "部署一次，随时管理。"],
    ["connected with another account's target", { ...connected(), targetMismatch: true }, "部署一次，随时管理。"],
  ])("%s shows the onboarding flow", async (_name, bootState, text) => {
    installBridge(readyAnswers({ BootState: () => bootState }));
    render(<App />);
    expect(screen.getByText("正在读取状态…")).toBeTruthy();
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "主导航" })).toBeNull();
  });

  it("a connected account with a selected target shows the frame with the side panel", async () => {
    const bridge = installBridge(readyAnswers());
    render(<App />);
    expect(await screen.findByRole("heading", { name: "服务概览" })).toBeTruthy();
    const nav = within(sidePanel());
    expect(nav.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "服务概览", "模型", "服务", "消息入口", "诊断", "数据备份", "更新",
    ]);
    expect(screen.getByText("匿名统计")).toBeTruthy();
    expect(screen.getByText("退出登录")).toBeTruthy();
    expect(bridge.count("Name")).toBe(1);
    expect(bridge.count("PendingOperations")).toBe(0);
  });

  it("without a bridge every call fails and the page says the service is not ready", async () => {
    render(<App />);
    expect(await screen.findByText("服务未初始化，请重启客户端。")).toBeTruthy();
  });

  it("an expired authorisation shows its connection error", async () => {
    installBridge(
      readyAnswers({
        BootState: () => ({ ...disconnected(), connection: { state: "reauth_required", accountName: "Ada" } }),
      }),
    );
    render(<App />);
    expect(await screen.findByText("授权已过期，请重新登录。")).toBeTruthy();
    expect(screen.getByText("Cloudflare 授权已过期，请重新登录（Ada）。")).toBeTruthy();
  });
});

// A page whose edits the test can mark unsaved, and which can ask for a boot.
function EditingScreen() {
  const [dirty, setDirty] = useState(false);
  const frame = useFrame();
  useUnsavedEdits(dirty);
  return (
    <div>
      <h1>编辑页</h1>
      <button type="button" onClick={() => setDirty(true)}>改动</button>
      <button type="button" onClick={() => void frame?.boot()}>重新启动</button>
    </div>
  );
}

function ConfigScreen() {
  const config = useConfigData();
  const frame = useFrame();
  return (
    <div>
      <h1>配置页</h1>
      <FreshnessLine {...freshnessOf(config)} />
      <p>{config.data ? `部署：${config.data.workerName}` : "没有数据"}</p>
      {config.placeholderSavedAt !== null && <p>占位</p>}
      <button type="button" onClick={() => void frame?.boot()}>重新启动</button>
    </div>
  );
}

const withOverview = (Overview: ComponentType, others: Partial<ScreenRegistry> = {}): ScreenRegistry => ({
  ...realScreens,
  ...others,
  overview: Overview,
});
// The frame alone: a start page that calls nothing and shows nothing of its own.
const bareFrame = withOverview(() => <div className="screen" />);

describe("navigation", () => {
  it("with unsaved edits, choosing another page asks first; the same page does nothing", async () => {
    installBridge(readyAnswers());
    render(<App screens={withOverview(EditingScreen)} />);
    await screen.findByText("编辑页");
    const nav = within(sidePanel());

    fireEvent.click(nav.getByText("模型"));
    expect(await screen.findByRole("heading", { name: "模型" })).toBeTruthy();
    fireEvent.click(nav.getByText("服务概览"));
    fireEvent.click(await screen.findByText("改动"));

    fireEvent.click(nav.getByText("服务概览"));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(nav.getByText("诊断"));
    const dialog = screen.getByRole("dialog", { name: "有未保存的更改" });
    expect(within(dialog).getByText("离开会丢弃未发布的修改，云端不受影响。")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("继续编辑"));
    expect(screen.getByText("编辑页")).toBeTruthy();

    fireEvent.click(nav.getByText("诊断"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("放弃更改"));
    expect(await screen.findByRole("heading", { name: "诊断" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(nav.getByText("更新"));
    expect(await screen.findByRole("heading", { name: "更新" })).toBeTruthy();
  });

  it("a new page's heading takes the focus; the narrow window's drawer is a modal that Escape closes", async () => {
    installBridge(readyAnswers());
    render(<App />);
    await screen.findByRole("heading", { name: "服务概览" });
    fireEvent.click(within(sidePanel()).getByText("诊断"));
    const heading = await screen.findByRole("heading", { name: "诊断" });
    await waitFor(() => expect(document.activeElement).toBe(heading));

    const toggle = screen.getByRole("button", { name: "打开导航" });
    toggle.focus();
    fireEvent.click(toggle);
    const drawer = screen.getByRole("dialog", { name: "导航" });
    // The drawer has the focus on the current page's item; the page behind takes none.
    expect(document.activeElement).toBe(within(drawer).getByRole("button", { name: "诊断" }));
    expect(toggle.closest(".frame-main")!.hasAttribute("inert")).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "导航" })).toBeNull();
    expect(toggle.closest(".frame-main")!.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "打开导航" }));
  });

  it("a screen that fails while drawing shows the error box with the way back; the frame stays", async () => {
    installBridge(readyAnswers());
    let broken = true;
    function Broken() {
      if (broken) throw new TypeError("Cannot read properties of null (reading 'map')");
      return <h1>修好了</h1>;
    }
    render(<App screens={withOverview(EditingScreen, { models: Broken })} />);
    fireEvent.click(within(await screen.findByRole("navigation", { name: "主导航" })).getByText("模型"));
    expect(await screen.findByText("这一页显示出错，可以重新显示或返回服务概览。")).toBeTruthy();
    expect(screen.getByText("Cannot read properties of null (reading 'map')")).toBeTruthy();
    expect(sidePanel()).toBeTruthy();
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "重新显示" }));
    expect(await screen.findByText("修好了")).toBeTruthy();
    broken = true;
    fireEvent.click(within(sidePanel()).getByText("服务概览"));
    fireEvent.click(within(sidePanel()).getByText("模型"));
    fireEvent.click(await screen.findByRole("button", { name: "返回服务概览" }));
    expect(await screen.findByText("编辑页")).toBeTruthy();
  });

  it("while dirty, closing or reloading the window is refused", async () => {
    installBridge(readyAnswers());
    render(<App screens={withOverview(EditingScreen)} />);
    const leave = () => {
      const event = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    await screen.findByText("编辑页");
    expect(leave()).toBe(false);
    fireEvent.click(screen.getByText("改动"));
    expect(leave()).toBe(true);
  });

  it("the chat-entries page loads on first use", async () => {
    installBridge(readyAnswers());
    render(<App />);
    await screen.findByRole("heading", { name: "服务概览" });
    fireEvent.click(within(sidePanel()).getByText("消息入口"));
    expect(await screen.findByRole("heading", { name: "消息入口" })).toBeTruthy();
  });
});

describe("data cache", () => {
  it("shows the cached configuration until the live one arrives", async () => {
    let answer!: (value: unknown) => void;
    installBridge(
      readyAnswers({
        GetConfig: () => new Promise((resolve) => (answer = resolve)),
        CachedConfig: () => ({ data: { workerName: "cached-bot" }, savedAt: "2026-12-14T08:00:00Z" }),
      }),
    );
    render(<App screens={withOverview(ConfigScreen)} />);
    expect(await screen.findByText("部署：cached-bot")).toBeTruthy();
    expect(screen.getByText("占位")).toBeTruthy();
    await act(async () => answer({ workerName: "live-bot" }));
    expect(await screen.findByText("部署：live-bot")).toBeTruthy();
    expect(screen.queryByText("占位")).toBeNull();
  });

  it("a failed refresh of placeholder data says so quietly and offers a retry", async () => {
    const savedAt = new Date(Date.now() - 5 * 60_000 - 1000).toISOString();
    let live = false;
    const bridge = installBridge(
      readyAnswers({
        GetConfig: () => {
          if (live) return { workerName: "live-bot" };
          throw failure("NOT_SENT: offline");
        },
        CachedConfig: () => ({ data: { workerName: "cached-bot" }, savedAt }),
      }),
    );
    render(<App screens={withOverview(ConfigScreen)} />);
    expect(await screen.findByText("部署：cached-bot")).toBeTruthy();
    expect(screen.getByText("5 分钟前的数据")).toBeTruthy();
    expect(
      await screen.findByText("无法同步最新数据 · 显示的是 5 分钟前的数据"),
    ).toBeTruthy();
    expect(bridge.count("GetConfig")).toBe(2);
    live = true;
    fireEvent.click(screen.getByText("重试"));
    expect(await screen.findByText("部署：live-bot")).toBeTruthy();
    expect(screen.queryByText(/无法同步最新数据/)).toBeNull();
    expect(screen.queryByText("5 分钟前的数据")).toBeNull();
  });

  it("a change of target empties the cache so nothing of the old deployment shows", async () => {
    let target = "old-bot";
    let answerNew!: (value: unknown) => void;
    const bridge = installBridge(
      readyAnswers({
        BootState: () => connected(target),
        CachedConfig: () => ({ data: null, savedAt: "" }),
        GetConfig: () =>
          target === "old-bot" ? { workerName: "old-bot" } : new Promise((resolve) => (answerNew = resolve)),
      }),
    );
    render(<App screens={withOverview(ConfigScreen)} />);
    expect(await screen.findByText("部署：old-bot")).toBeTruthy();
    target = "new-bot";
    fireEvent.click(screen.getByText("重新启动"));
    await waitFor(() => expect(bridge.count("GetConfig")).toBe(2));
    expect(screen.queryByText("部署：old-bot")).toBeNull();
    expect(screen.getByText("没有数据")).toBeTruthy();
    await act(async () => answerNew({ workerName: "new-bot" }));
    expect(await screen.findByText("部署：new-bot")).toBeTruthy();
  });

  it("a query failing with AUTH_REQUIRED is not retried and brings the sign-in flow", async () => {
    let signedIn = true;
    const bridge = installBridge(
      readyAnswers({
        BootState: () => (signedIn ? connected() : disconnected()),
        CachedConfig: () => ({ data: null, savedAt: "" }),
        GetConfig: () => {
          signedIn = false;
          throw failure("AUTH_REQUIRED: 请先连接 Cloudflare 账户");
        },
      }),
    );
    render(<App screens={withOverview(ConfigScreen)} />);
    expect(await screen.findByText("部署一次，随时管理。")).toBeTruthy();
    expect(bridge.count("GetConfig")).toBe(1);
    expect(bridge.count("BootState")).toBe(2);
  });

  it("a guard that keeps refusing while BootState says connected does not loop", async () => {
    const bridge = installBridge(
      readyAnswers({
        CachedConfig: () => ({ data: null, savedAt: "" }),
        GetConfig: () => {
          throw failure("AUTH_REQUIRED: 请先连接 Cloudflare 账户");
        },
      }),
    );
    render(<App screens={withOverview(ConfigScreen)} />);
    await waitFor(() => expect(bridge.count("BootState")).toBe(2));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(bridge.count("BootState")).toBe(2);
    expect(screen.getByText("配置页")).toBeTruthy();
  });
});

describe("side panel", () => {
  it("a theme that fails to save shows the previous one again and the short text", async () => {
    const bridge = installBridge(
      readyAnswers({
        Theme: () => "light",
        SetTheme: (theme: string) => {
          if (theme === "dark") throw failure("THEME_SAVE_FAILED: 外观设置未保存");
        },
      }),
    );
    render(<App />);
    await screen.findByRole("heading", { name: "服务概览" });
    await waitFor(() => expect(pressed("浅色")).toBe("true"));
    expect(document.documentElement.dataset.theme).toBe("light");

    fireEvent.click(screen.getByRole("button", { name: "深色" }));
    expect(await screen.findByText("外观设置未保存。")).toBeTruthy();
    expect(pressed("浅色")).toBe("true");
    expect(document.documentElement.dataset.theme).toBe("light");

    fireEvent.click(screen.getByRole("button", { name: "跟随系统" }));
    await waitFor(() => expect(bridge.calls.at(-1)).toEqual({ name: "Service.SetTheme", args: ["system"] }));
    expect(pressed("跟随系统")).toBe("true");
    expect(document.documentElement.dataset.theme).toBe("system");
    expect(screen.queryByText("外观设置未保存。")).toBeNull();
  });

  it("usage statistics wait for their state and switch back when saving fails", async () => {
    let answer: ((value: boolean) => void) | undefined;
    installBridge(
      readyAnswers({
        TelemetryEnabled: () => new Promise((resolve) => (answer = resolve)),
        SetTelemetryEnabled: () => {
          throw failure("TELEMETRY_SAVE_FAILED: x");
        },
      }),
    );
    render(<App screens={bareFrame} />);
    const toggle = await screen.findByRole("button", { name: "匿名统计" });
    expect(toggle.textContent).toBe("…");
    // The switch shows before its state is asked for; on a loaded machine the call comes later.
    await waitFor(() => expect(answer).toBeDefined());
    await act(async () => answer?.(true));
    expect(toggle.textContent).toBe("开");
    fireEvent.click(toggle);
    expect(await screen.findByText("统计设置未保存。")).toBeTruthy();
    expect(toggle.textContent).toBe("开");
    fireEvent.click(screen.getByText("详情"));
    expect(screen.getByText(/只发送匿名设备号/)).toBeTruthy();
  });

  it("signing out boots again; a failed sign-out boots anyway when the account is gone", async () => {
    let signedIn = true;
    let refuse = true;
    const bridge = installBridge(
      readyAnswers({
        BootState: () => (signedIn ? connected() : disconnected()),
        DisconnectCloudflare: () => {
          signedIn = false;
          if (refuse) throw failure("CREDENTIAL_STORE_FAILURE: 钥匙串写入失败");
        },
        CloudflareStatus: () => ({ state: signedIn ? "connected" : "disconnected" }),
      }),
    );
    render(<App screens={withOverview(EditingScreen)} />);
    fireEvent.click(await screen.findByText("改动"));
    fireEvent.click(screen.getByText("退出登录"));
    const dialog = screen.getByRole("dialog", { name: "退出 Cloudflare 账号？" });
    expect(within(dialog).getByText("未发布的修改会丢弃。")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("确认退出"));
    expect(await screen.findByText("部署一次，随时管理。")).toBeTruthy();
    expect(bridge.count("CloudflareStatus")).toBe(1);

    refuse = false;
    signedIn = true;
    cleanup();
    render(<App screens={bareFrame} />);
    fireEvent.click(await screen.findByText("退出登录"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("确认退出"));
    expect(await screen.findByText("部署一次，随时管理。")).toBeTruthy();
    expect(bridge.count("CloudflareStatus")).toBe(1);
  });

  it("a failed sign-out is shown in the dialog while the account stays connected", async () => {
    installBridge(
      readyAnswers({
        DisconnectCloudflare: () => {
          throw failure("CREDENTIAL_STORE_FAILURE: 钥匙串写入失败");
        },
        CloudflareStatus: () => ({ state: "connected" }),
      }),
    );
    render(<App />);
    fireEvent.click(await screen.findByText("退出登录"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByText("确认退出"));
    expect(await within(dialog).findByText("钥匙串写入失败，未降级为明文。")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "服务概览" })).toBeTruthy();
  });
});

describe("confirmations that start remote work", () => {
  it("two quick clicks on 确认退出 make one call", async () => {
    const bridge = installBridge(readyAnswers({ DisconnectCloudflare: never }));
    render(<App screens={bareFrame} />);
    fireEvent.click(await screen.findByText("退出登录"));
    clickTwice(within(screen.getByRole("dialog")).getByText("确认退出"), fireEvent.click);
    await waitFor(() => expect(bridge.count("DisconnectCloudflare")).toBe(1));
  });
});

describe("pending operations", () => {
  const op = (id: string, extra: object = {}) => ({
    operationId: id,
    accountId: "a".repeat(32),
    workerName: "plumtide-bot",
    state: "unknown",
    kind: "publish",
    updatedAt: "2026-12-14T08:00:00Z",
    ...extra,
  });

  it("a resumed operation that ends unknown stays listed with its new state below", async () => {
    const bridge = installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending: [op("op-1"), op("op-2", { workerName: "", updatedAt: "" })] }),
        ResumeOperation: () => ({
          operationId: "op-1",
          state: "unknown",
          steps: [{ id: "verify", state: "unknown", message: "核对新版本", evidence: "no answer" }],
        }),
      }),
    );
    render(<App />);
    expect(await screen.findByText("有未完成的操作")).toBeTruthy();
    expect(screen.getByText("2 项")).toBeTruthy();
    expect(screen.getByText(/op-2 · 时间未知/)).toBeTruthy();
    fireEvent.click(screen.getAllByText("继续")[0]);
    expect(await screen.findByText("操作 op-1")).toBeTruthy();
    expect(screen.getByText("核对新版本")).toBeTruthy();
    // The state in words; the raw evidence only under the step's 详情.
    expect(screen.getByText("未知", { selector: ".step-meta" })).toBeTruthy();
    expect(screen.getByText("no answer").closest("details")).not.toBeNull();
    expect(screen.getByText("2 项")).toBeTruthy();
    expect(bridge.count("BootState")).toBe(1);
  });

  it("a resumed operation that published leaves the list and boots again", async () => {
    let pending = [op("op-1")];
    const bridge = installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending }),
        ResumeOperation: () => {
          pending = [];
          return { operationId: "op-1", state: "published", steps: [{ id: "s", state: "published", message: "完成发布" }] };
        },
      }),
    );
    render(<App screens={bareFrame} />);
    fireEvent.click(await screen.findByText("继续"));
    expect(await screen.findByText("操作 op-1")).toBeTruthy();
    await waitFor(() => expect(bridge.count("BootState")).toBe(2));
    expect(screen.queryByText("有未完成的操作")).toBeNull();
    expect(screen.getByText("详情", { selector: "summary" })).toBeTruthy();
  });

  it("ignoring hides a row; abandoning asks and drops it when cancelled, before the screens have read again", async () => {
    const bridge = installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending: [op("op-1"), op("op-2")] }),
        AbandonOperation: (id: string) => ({ operationId: id, state: "cancelled" }),
        // The Cloudflare reads behind the answer take their time.
        GetConfig: never,
        Status: never,
      }),
    );
    render(<App />);
    await screen.findByText("2 项");
    fireEvent.click(screen.getAllByText("忽略")[0]);
    expect(screen.getByText("1 项")).toBeTruthy();
    fireEvent.click(screen.getByText("放弃"));
    const dialog = screen.getByRole("dialog", { name: "确认放弃操作" });
    expect(within(dialog).getByText("只取消本机的待处理记录，云端资源不受影响。")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("确认放弃"));
    await waitFor(() => expect(screen.queryByText("有未完成的操作")).toBeNull());
    expect(bridge.calls.find((c) => c.name === "Service.AbandonOperation")?.args).toEqual(["op-2"]);
  });

  it("a failed resume shows its record and an error box whose retry resumes the same operation", async () => {
    const bridge = installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending: [op("op-1"), op("op-2")] }),
        ResumeOperation: (id: string) => {
          throw failure("OPERATION_IN_PROGRESS: deployment: target is busy", { operationId: id, state: "needs_input" });
        },
      }),
    );
    render(<App />);
    await screen.findByText("2 项");
    fireEvent.click(screen.getAllByText("继续")[1]);
    expect(await screen.findByText("同一部署已有操作在进行。")).toBeTruthy();
    expect(screen.getByText("操作 op-2")).toBeTruthy();
    expect(screen.getByText("先用顶部的「继续」处理")).toBeTruthy();
    fireEvent.click(screen.getByText("重试"));
    await waitFor(() => expect(bridge.count("ResumeOperation")).toBe(2));
    expect(bridge.calls.filter((c) => c.name === "Service.ResumeOperation").map((c) => c.args)).toEqual([["op-2"], ["op-2"]]);
  });

  it("each row says what the operation was; one the program runs now offers only 忽略", async () => {
    installBridge(
      readyAnswers({
        BootState: () => ({
          ...connected(),
          pending: [op("op-1", { kind: "", state: "failed" }), op("op-2", { kind: "install" }), op("op-3", { kind: "upgrade" }),
                    op("op-4", { kind: "upgrade", state: "applying", running: true })],
        }),
      }),
    );
    render(<App />);
    await screen.findByText("4 项");
    const rows = screen.getAllByRole("listitem").filter((li) => li.classList.contains("pending-row"));
    expect(rows.map((li) => li.querySelector(".pending-name span")!.textContent)).toEqual(["发布配置", "部署服务", "升级云端", "升级云端"]);
    expect(rows.map((li) => within(li).getAllByRole("button").map((b) => b.textContent))).toEqual([
      ["忽略", "放弃", "继续"], ["忽略", "放弃", "继续"], ["忽略", "放弃", "继续"], ["忽略"],
    ]);
  });

  it("a resume that ends cancelled says why in plain sight and leaves the list", async () => {
    let pending = [op("op-1", { state: "planned", resumable: true })];
    installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending }),
        ResumeOperation: () => {
          pending = [];
          return { operationId: "op-1", state: "cancelled", steps: [{ id: "stage", state: "cancelled", message: "没有发送任何内容；请重新进行这次修改。" }] };
        },
      }),
    );
    render(<App screens={bareFrame} />);
    fireEvent.click(await screen.findByText("继续"));
    const answer = await screen.findByRole("region", { name: "操作结果" });
    expect(answer.querySelector(".pending-note")!.textContent).toBe("没有发送任何内容；请重新进行这次修改。");
    await waitFor(() => expect(screen.queryByText("有未完成的操作")).toBeNull());
  });

  it("a row that cannot be continued offers only 忽略 and 放弃 and says what happened", async () => {
    installBridge(
      readyAnswers({
        BootState: () => ({
          ...connected(),
          pending: [
            op("op-1", { kind: "", state: "failed", resumable: false, nothingSent: true,
                         steps: [{ id: "stage", state: "failed", message: "发布失败", evidence: "code=UPGRADE_REQUIRED" }] }),
            op("op-2", { kind: "", state: "failed", resumable: false,
                         steps: [{ id: "stage", state: "failed", message: "发布失败", evidence: "code=CONFIG_CONFLICT" }] }),
            op("op-3", { resumable: true }),
          ],
        }),
      }),
    );
    render(<App />);
    await screen.findByText("3 项");
    const rows = screen.getAllByRole("listitem").filter((li) => li.classList.contains("pending-row"));
    expect(rows.map((li) => within(li).getAllByRole("button").map((b) => b.textContent))).toEqual([
      ["忽略", "放弃"], ["忽略", "放弃"], ["忽略", "放弃", "继续"],
    ]);
    expect(rows[0].querySelector(".pending-final")!.textContent).toBe(
      "发布失败。没有改动云端。这项操作已经结束，无法继续；点“放弃”移出列表，需要时请重新操作。",
    );
    expect(rows[1].querySelector(".pending-final")!.textContent).toContain("云端可能已有部分改动");
    expect(rows[1].textContent).not.toContain("没有改动云端");
    expect(rows[2].querySelector(".pending-final")).toBeNull();
  });

  it("the answer of an abandoned operation shows no step at work and can be closed", async () => {
    installBridge(
      readyAnswers({
        BootState: () => ({ ...connected(), pending: [op("op-1")] }),
        AbandonOperation: (id: string) => ({
          operationId: id,
          state: "cancelled",
          steps: [
            { id: "upload", state: "published", message: "上传新版本" },
            { id: "verify", state: "planned", message: "核对新版本" },
          ],
        }),
      }),
    );
    render(<App />);
    fireEvent.click(await screen.findByText("放弃"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("确认放弃"));
    const answer = await screen.findByRole("region", { name: "操作结果" });
    expect(within(answer).getByText("已取消")).toBeTruthy();
    expect(answer.querySelector(".step-working")).toBeNull();
    expect(answer.querySelector(".step-neutral")).not.toBeNull();
    fireEvent.click(within(answer).getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("region", { name: "操作结果" })).toBeNull();
  });
});
