import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "./App";
import { connected, failure, installBridge, readyAnswers, removeBridge, type Answer } from "../test/fakeBridge";
import { connected as connectedBoot, disconnected } from "../test/fakeBridge";
import {
  DEFAULT_BUCKET_NAME, DEFAULT_WORKER_NAME, installInput, installUnsaved, nameProblem, nameTaken, parseOwnerIds,
  type InstallForm,
} from "../screens/onboarding/installForm";

afterEach(() => {
  cleanup();
  removeBridge();
});

const GEMMA = "@cf/google/gemma-4-26b-a4b-it";
const CATALOG = {
  providers: [
    { id: "workers-ai", name: "Workers AI", keyless: true, models: [{ id: GEMMA, name: "Gemma 4 26B" }] },
    { id: "anthropic", name: "Anthropic", models: [{ id: "claude-sonnet-4-5", name: "Claude Sonnet 4.5", input: ["text", "image"] }] },
  ],
};
const form = (over: Partial<InstallForm> = {}): InstallForm => ({
  butler: `workers-ai/${GEMMA}`,
  task: `workers-ai/${GEMMA}`,
  channel: "",
  owners: "",
  workerName: DEFAULT_WORKER_NAME,
  bucketName: DEFAULT_BUCKET_NAME,
  ...over,
});
const unfinishedInstall = (workerName: string, kind = "install") => ({
  operationId: "op-" + "5".repeat(32), kind, accountId: "", workerName, state: "unknown",
});

describe("install form rules", () => {
  it.each([
    ["123, abc，456 7.5", [123, 456]],
    ["  42\n\t7 ", [42, 7]],
    ["0 -5 +6 1e3 0x10", []],
    ["9007199254740991 9007199254740992", [9007199254740991]],
    ["", []],
  ])("owner ids %j give %j", (text, ids) => {
    expect(parseOwnerIds(text)).toEqual(ids);
  });

  it.each([
    ["defaults", form(), false],
    ["models changed only", form({ butler: "anthropic/claude-sonnet-4-5" }), false],
    ["a channel chosen", form({ channel: "wechat" }), true],
    ["owner ids typed", form({ owners: "1" }), true],
    ["blank owner text", form({ owners: "  " }), false],
    ["service name changed", form({ workerName: "my-bot" }), true],
    ["bucket name changed", form({ bucketName: "" }), true],
  ])("unsaved input: %s", (_name, f, unsaved) => {
    expect(installUnsaved(f)).toBe(unsaved);
  });

  it.each([
    ["a Worker of that name", [{ name: "plumtide-bot" }], [], true],
    ["only a longer name", [{ name: "plumtide-bot-2" }], [], false],
    ["that name with an unfinished install", [{ name: "plumtide-bot" }], [unfinishedInstall("plumtide-bot")], false],
    ["that name with an unfinished publish", [{ name: "plumtide-bot" }], [unfinishedInstall("plumtide-bot", "publish")], true],
    ["an unfinished install of another Worker", [{ name: "plumtide-bot" }], [unfinishedInstall("other")], true],
  ])("name check: %s", (_name, workers, pending, taken) => {
    expect(nameTaken(workers, "plumtide-bot", pending)).toBe(taken);
  });

  it.each([
    ["telegram keeps the owner ids", form({ channel: "telegram", owners: "5 6", workerName: " bot ", bucketName: " files " }), { workerName: "bot", bucketName: "files", telegramUserIds: [5, 6], activeChannel: "telegram" }],
    ["wechat sends no owner ids", form({ channel: "wechat", owners: "5 6" }), { telegramUserIds: [], activeChannel: "wechat" }],
  ])("install record: %s", (_name, f, expected) => {
    expect(installInput(f)).toMatchObject({ accountId: "", butlerModel: { provider: "workers-ai", id: GEMMA }, ...expected });
  });

  it.each([
    ["workerName", "plumtide-bot", true],
    ["workerName", " my-bot-2 ", true],
    ["workerName", "a", true],
    ["workerName", "🤖", false],
    ["workerName", "x".repeat(5000), false],
    ["workerName", "x".repeat(63), true],
    ["workerName", "x".repeat(64), false],
    ["workerName", "My-Bot", false],
    ["workerName", "my_bot", false],
    ["workerName", "-bot", false],
    ["bucketName", "plumtide-files", true],
    ["bucketName", "ab", false],
    ["bucketName", "files-", false],
    ["bucketName", "a".repeat(64), false],
  ] as const)("name rule: %s %j valid %s", (field, value, valid) => {
    expect(nameProblem(field, value) === null).toBe(valid);
  });

  it.each([["anthropic/"], ["/claude"], ["anthropic"], [""]])("a role of %j is no model reference", (ref) => {
    expect(installInput(form({ channel: "wechat", task: ref }))).toBeNull();
  });
});

// The wizard opened from the welcome screen's choice.
async function openWizard(answers: Record<string, Answer> = {}, boot: object = { ...connected(), targetSelected: false, targetName: "" }) {
  const bridge = installBridge(
    readyAnswers({
      BootState: () => boot,
      CloudflareStatus: () => ({ state: "connected", accountName: "Ada" }),
      ModelCatalog: () => CATALOG,
      ListWorkers: () => [],
      ...answers,
    }),
  );
  render(<App />);
  fireEvent.click(await screen.findByText("部署新服务"));
  await screen.findByRole("heading", { name: "部署新服务" });
  return bridge;
}

const deployButton = () => screen.getByRole("button", { name: /检查并部署|正在检查…|正在部署…/ }) as HTMLButtonElement;
const nameField = () => screen.getByRole("textbox", { name: "服务名称" }) as HTMLInputElement;
const bucketField = () => screen.getByRole("textbox", { name: "R2 存储桶名称" }) as HTMLInputElement;

describe("install wizard", () => {
  it("installs with the typed values and offers the models page once published", async () => {
    const bridge = await openWizard({
      Install: () => ({ operationId: "op-1", state: "published", workerName: "plumtide-bot", steps: [{ id: "deploy", state: "published", message: "已发布" }], warnings: [] }),
    });
    expect(screen.getByText("选择一个入口，部署后完成连接；故障时需手动切换。")).toBeTruthy();
    expect(screen.getByText("将创建 Worker 和 R2 存储桶，费用按用量计。")).toBeTruthy();
    // The default models are Workers AI's: the quota notice is offered.
    expect(screen.getByText("模型额度与费用")).toBeTruthy();
    expect(deployButton().disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Telegram"));
    expect(screen.getByPlaceholderText("例如 123456789")).toBeTruthy();
    expect(screen.getByText("留空时不响应 Telegram 消息；部署后还需配置 Bot 令牌。")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("允许使用的 Telegram 用户 ID"), { target: { value: "123, abc，456 7.5" } });
    fireEvent.click(deployButton());

    expect(await screen.findByRole("heading", { name: "服务已部署，接下来设置消息入口" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "服务已部署" })).toBeTruthy();
    const install = bridge.calls.find((c) => c.name === "Service.Install")!;
    expect(install.args).toEqual([
      {
        accountId: "",
        workerName: "plumtide-bot",
        bucketName: "plumtide-files",
        telegramUserIds: [123, 456],
        butlerModel: { provider: "workers-ai", id: GEMMA },
        taskModel: { provider: "workers-ai", id: GEMMA },
        activeChannel: "telegram",
      },
    ]);
    // The result arrived: nothing is unsaved any more, and the frame opens on the models page.
    bridge.answers.BootState = () => connected();
    fireEvent.click(screen.getByRole("button", { name: "设置模型" }));
    expect(await screen.findByRole("heading", { name: "模型" })).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "主导航" })).toBeTruthy();
  });

  it.each([
    ["a Worker of the default name", [] as ReturnType<typeof unfinishedInstall>[], true],
    ["the same Worker with an unfinished install", [unfinishedInstall("plumtide-bot")], false],
  ])("%s: the name check", async (_name, pending, stops) => {
    const bridge = await openWizard(
      { ListWorkers: () => [{ name: "plumtide-bot" }], Install: () => ({ operationId: "op-2", state: "published" }) },
      { ...connected(), targetSelected: false, targetName: "", pending },
    );
    fireEvent.click(screen.getByLabelText("微信"));
    expect(screen.getByText("部署后扫码连接微信。")).toBeTruthy();
    fireEvent.click(deployButton());
    if (stops) {
      expect(await screen.findByText("名称已被占用，请换一个。")).toBeTruthy();
      await waitFor(() => expect(document.activeElement).toBe(nameField()));
      expect(bridge.count("Install")).toBe(0);
    } else {
      expect(await screen.findByRole("heading", { name: "服务已部署" })).toBeTruthy();
      expect(bridge.count("Install")).toBe(1);
    }
  });

  it.each([
    ["service name", "workerName"],
    ["bucket name", "bucketName"],
  ])("a blank %s stops before any call, opens the fold and focuses the first blank field", async (_name, blank) => {
    const bridge = await openWizard();
    fireEvent.click(screen.getByLabelText("微信"));
    const field = blank === "workerName" ? nameField() : bucketField();
    fireEvent.change(field, { target: { value: "  " } });
    fireEvent.click(deployButton());
    expect(await screen.findByText("请填写服务名称和存储桶名称。")).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(field));
    expect((screen.getByText("资源设置").parentElement as HTMLDetailsElement).open).toBe(true);
    expect(bridge.count("ListWorkers")).toBe(0);
  });

  it("a name against the rule is named on its field as it is typed and stops before any call", async () => {
    const bridge = await openWizard();
    fireEvent.click(screen.getByLabelText("微信"));
    fireEvent.click(screen.getByText("资源设置"));
    fireEvent.change(nameField(), { target: { value: "🤖bot" } });
    expect(screen.getByText("服务名称只能用小写字母、数字和中间的 -，最多 63 个字符。")).toBeTruthy();
    fireEvent.click(deployButton());
    await waitFor(() => expect(document.activeElement).toBe(nameField()));
    expect(bridge.count("ListWorkers")).toBe(0);
    expect(bridge.count("Install")).toBe(0);
    fireEvent.change(nameField(), { target: { value: "my-bot" } });
    expect(screen.queryByText("服务名称只能用小写字母、数字和中间的 -，最多 63 个字符。")).toBeNull();
  });

  it("a refusal before anything was created keeps the form, not a result card", async () => {
    const bridge = await openWizard({
      Install: () =>
        Promise.reject(failure("INVALID_REQUEST: cloudflare: invalid bucket name", { operationId: "", state: "failed", workerName: "plumtide-bot" })),
    });
    fireEvent.click(screen.getByLabelText("Telegram"));
    fireEvent.change(screen.getByLabelText("允许使用的 Telegram 用户 ID"), { target: { value: "42" } });
    fireEvent.click(deployButton());
    const box = await screen.findByRole("alert");
    expect(within(box).getByText("请求无效，请检查输入。")).toBeTruthy();
    expect(within(box).getByRole("button", { name: "重新检查并部署" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "部署未完成" })).toBeNull();
    expect((screen.getByLabelText("允许使用的 Telegram 用户 ID") as HTMLInputElement).value).toBe("42");
    expect(bridge.count("Install")).toBe(1);
  });

  it("after a successful install the only way on is into the frame", async () => {
    await openWizard({ Install: () => ({ operationId: "op-9", state: "published", workerName: "plumtide-bot" }) });
    expect(screen.getByRole("button", { name: /上一步/ })).toBeTruthy();
    fireEvent.click(screen.getByLabelText("微信"));
    fireEvent.click(deployButton());
    expect(await screen.findByRole("heading", { name: "服务已部署" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /上一步/ })).toBeNull();
    expect(screen.getByRole("button", { name: "进入管理首页" })).toBeTruthy();
  });

  it.each([
    ["the same account", "a".repeat(32), true],
    ["another account", "b".repeat(32), false],
  ])("an expired sign-in keeps the filled form and brings it back after a sign-in to %s only", async (_name, account, back) => {
    let signedIn: string | null = "a".repeat(32);
    const bridge = await openWizard({
      BootState: () => (signedIn ? { ...connectedBoot("", signedIn), targetSelected: false } : disconnected()),
      ListWorkers: () => {
        signedIn = null;
        return Promise.reject(failure("AUTH_REAUTH_REQUIRED: refresh token rejected"));
      },
    });
    fireEvent.click(screen.getByLabelText("Telegram"));
    fireEvent.change(screen.getByLabelText("允许使用的 Telegram 用户 ID"), { target: { value: "123 456" } });
    fireEvent.click(screen.getByText("资源设置"));
    fireEvent.change(nameField(), { target: { value: "my-bot" } });
    fireEvent.click(deployButton());
    expect(await screen.findByText("使用 Cloudflare 登录")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "部署新服务" })).toBeNull();

    bridge.answers.StartCloudflareLogin = () => "login-1";
    fireEvent.click(screen.getByText("使用 Cloudflare 登录"));
    signedIn = account;
    act(() => bridge.emit("cloudflare-login", { operationId: "login-1", state: "connected" }));
    if (back) {
      // The wizard comes back as it was left, and waits for the user's own 检查并部署.
      expect(await screen.findByRole("heading", { name: "部署新服务" })).toBeTruthy();
      expect((screen.getByLabelText("允许使用的 Telegram 用户 ID") as HTMLInputElement).value).toBe("123 456");
      expect(nameField().value).toBe("my-bot");
    } else {
      expect(await screen.findByText("部署新服务")).toBeTruthy();
      expect(screen.queryByRole("heading", { name: "部署新服务" })).toBeNull();
      fireEvent.click(screen.getByText("部署新服务"));
      expect(await screen.findByRole("heading", { name: "部署新服务" })).toBeTruthy();
      expect((screen.getByLabelText("Telegram") as HTMLInputElement).checked).toBe(false);
    }
    expect(bridge.count("ListWorkers")).toBe(1);
    expect(bridge.count("Install")).toBe(0);
  });

  it("a role without a model stops with MODELS_REQUIRED before Install", async () => {
    const bridge = await openWizard();
    fireEvent.change(screen.getByLabelText("任务供应商"), { target: { value: "anthropic" } });
    fireEvent.click(screen.getByLabelText("微信"));
    fireEvent.click(deployButton());
    expect(await screen.findByText("请选择管家模型和任务模型。")).toBeTruthy();
    expect(bridge.count("Install")).toBe(0);
  });

  it.each([
    ["NAME_TAKEN: the Worker name is taken", "名称已被占用，请换一个。", "workerName", true],
    ["BUCKET_TAKEN: the bucket name is taken", "存储桶名称已被占用，请换一个。", "bucketName", true],
    ["INSTALL_CONFLICT: another install of this Worker is unfinished", "已有操作在进行，请先处理顶部那条。", null, false],
    ["OPERATION_IN_PROGRESS: the target is locked", "同一部署已有操作在进行。", null, false],
    ["UPLOAD_REJECTED: bad module", "Cloudflare 拒绝了上传。", null, true],
  ])("a failed Install %j is shown, reads BootState again and retries only where it may", async (text, headline, focused, retry) => {
    const bridge = await openWizard({ Install: () => Promise.reject(failure(text)) });
    fireEvent.click(screen.getByLabelText("微信"));
    fireEvent.click(deployButton());
    const box = await screen.findByRole("alert");
    expect(within(box).getByText(headline)).toBeTruthy();
    expect(within(box).queryByRole("button", { name: "重新检查并部署" }) !== null).toBe(retry);
    await waitFor(() => expect(bridge.count("BootState")).toBe(2));
    if (focused) await waitFor(() => expect(document.activeElement).toBe(focused === "workerName" ? nameField() : bucketField()));
    // The form keeps its values.
    expect((screen.getByLabelText("微信") as HTMLInputElement).checked).toBe(true);
  });

  it("an unfinished result offers 继续, which resumes until published", async () => {
    const bridge = await openWizard({
      Install: () => Promise.reject(failure("UPLOAD_REJECTED: timed out", { operationId: "op-3", state: "unknown", steps: [{ id: "upload", state: "unknown", message: "上传结果未知" }] })),
      ResumeOperation: () => ({ operationId: "op-3", state: "published" }),
    });
    fireEvent.click(screen.getByLabelText("微信"));
    fireEvent.click(deployButton());
    expect(await screen.findByRole("heading", { name: "部署未完成" })).toBeTruthy();
    expect(screen.getByText("上传结果未知")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    expect(await screen.findByRole("heading", { name: "服务已部署" })).toBeTruthy();
    expect(bridge.calls.find((c) => c.name === "Service.ResumeOperation")!.args).toEqual(["op-3"]);
    expect(screen.getByRole("button", { name: "进入管理首页" })).toBeTruthy();
  });

  it("closing the window with a typed form asks first, until the form is left", async () => {
    // What the window does before it closes: the page's before-unload handlers may refuse.
    const leaveRefused = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    await openWizard();
    expect(leaveRefused()).toBe(false);
    fireEvent.click(screen.getByLabelText("Telegram"));
    await waitFor(() => expect(leaveRefused()).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "上一步" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "放弃更改并返回" }));
    await screen.findByText("部署一次，随时管理。");
    await waitFor(() => expect(leaveRefused()).toBe(false));
  });

  it("going back with unsaved input asks first", async () => {
    await openWizard();
    fireEvent.click(screen.getByLabelText("Telegram"));
    fireEvent.click(screen.getByRole("button", { name: "上一步" }));
    const dialog = screen.getByRole("dialog", { name: "有未保存的更改" });
    expect(within(dialog).getByText("返回会丢弃当前表单内容，不会修改云端配置。")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "继续编辑" }));
    expect((screen.getByLabelText("Telegram") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "上一步" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "放弃更改并返回" }));
    expect(await screen.findByText("部署一次，随时管理。")).toBeTruthy();
  });

  it("a model catalogue that cannot be read offers a reload", async () => {
    let calls = 0;
    await openWizard({ ModelCatalog: () => (++calls === 1 ? Promise.reject(failure("SERVICE_UNAVAILABLE")) : CATALOG) });
    fireEvent.click(await screen.findByRole("button", { name: "重新读取模型目录" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "重新读取模型目录" })).toBeNull());
    expect(calls).toBe(2);
  });
});
