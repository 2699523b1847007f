import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ResultDTO } from "../../bridge/types";
import { FrameContext, type FrameActions } from "../../data/context";
import { createQueryClient } from "../../data/queries";
import { failure, installBridge, readyAnswers, removeBridge, type Answer, type FakeBridge } from "../../test/fakeBridge";
import UpdatesScreen from "./UpdatesScreen";
import { PROGRESS_INTERVAL } from "./upgradeProgress";
import { CLIENT_VERSION } from "./version";

afterEach(() => {
  cleanup();
  removeBridge();
  window.sessionStorage.clear();
});

const STEPS = [
  { id: "preflight", state: "published", message: "已确认迁移历史与单版本部署", evidence: "v1" },
  { id: "script", state: "published", message: "Worker 脚本与迁移已应用", evidence: "ver-2" },
  { id: "verify", state: "published", message: "已核对定时任务与资源标识", evidence: "ver-2" },
];
const UPLOADING: ResultDTO = {
  operationId: "op-1", state: "applying", workerName: "plumtide-bot",
  steps: [STEPS[0], { id: "script", state: "applying", message: "正在上传 Worker 脚本并应用数据库迁移" }],
};
const PUBLISHED: ResultDTO = { operationId: "op-1", state: "published", workerName: "plumtide-bot", steps: STEPS };

// The program's side of the upgrades, as the service keeps it: Upgrade and ResumeOperation run
// through `upgrade` and `resume`; while one runs UpgradeProgress tells it with `record` (what the
// journal holds so far), and afterwards the last answer and its error. A call refused without a
// record leaves the last answer as it was.
function upgrades(calls: { upgrade: () => unknown; resume?: (id: string) => unknown }) {
  const program = { running: 0, record: null as ResultDTO | null, last: null as ResultDTO | null, error: "" };
  const track = async (call: () => unknown) => {
    program.running++;
    try {
      const answer = (await call()) as ResultDTO;
      [program.last, program.error] = [answer, ""];
      return answer;
    } catch (err) {
      const { record, message } = err as { record?: ResultDTO; message: string };
      if (record) [program.last, program.error] = [record, message];
      throw err;
    } finally {
      program.running--;
      program.record = null;
    }
  };
  const answers: Record<string, Answer> = {
    Upgrade: () => track(calls.upgrade),
    ResumeOperation: (id: string) => track(() => calls.resume?.(id)),
    UpgradeProgress: () =>
      program.running > 0
        ? { running: true, result: program.record }
        : { running: false, result: program.last, ...(program.error ? { error: program.error } : {}) },
  };
  return { program, answers };
}

// An answer held back until the test gives it.
function held<T>() {
  let give!: (value: T) => void;
  const answer = new Promise<T>((ok) => {
    give = ok;
  });
  return { answer, give };
}

type Screen = FakeBridge & { client: QueryClient; close(): void };

function mount(client: QueryClient): () => void {
  return render(
    <QueryClientProvider client={client}>
      <UpdatesScreen />
    </QueryClientProvider>,
  ).unmount;
}

function renderScreen(answers: Record<string, Answer>): Screen {
  const bridge = installBridge(readyAnswers(answers));
  const client = createQueryClient({ onAuthFailure() {}, onSuccess() {} });
  return Object.assign(bridge, { client, close: mount(client) });
}

// The updates page opened again over the same data cache, as after visiting another page (or
// over a new one, as after a reload).
function reopen(page: Screen, client = page.client): void {
  page.close();
  page.client = client;
  page.close = mount(client);
}

const cloud = () => within(screen.getByRole("region", { name: "云端服务" }));
const upgradeButton = () => cloud().getByRole("button", { name: /^(升级|正在升级…)$/ }) as HTMLButtonElement;
const polled = { timeout: PROGRESS_INTERVAL * 3 };

async function confirmUpgrade() {
  await waitFor(() => expect(upgradeButton().disabled).toBe(false));
  fireEvent.click(upgradeButton());
  fireEvent.click(screen.getByRole("button", { name: "确认升级" }));
}

describe("updates page", () => {
  it("shows the release state for each answer", async () => {
    const cases = [
      { info: { available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }, badge: "有新版本",
        line: "当前 0.1.5 → 可用 0.1.8", reason: null, enabled: true },
      { info: { available: false, currentVersion: "0.1.8", availableVersion: "0.1.8", reason: "UP_TO_DATE" },
        badge: "已是最新", line: "当前 0.1.8 → 可用 0.1.8", reason: "云端已是最新版本。", enabled: false },
      { info: { available: false, availableVersion: "0.1.8", reason: "VERSION_UNKNOWN_REIMPORT" },
        badge: "无需升级", line: "当前 未知 → 可用 0.1.8", reason: "版本未知，请重新导入。", enabled: false },
      { info: { available: false, reason: "RELEASE_UNTRUSTED" }, badge: "无需升级", line: "当前 未知 → 可用 未知",
        reason: "内置发布包签名不受信任。", enabled: false },
    ];
    for (const c of cases) {
      renderScreen({ UpgradeAvailable: () => c.info });
      expect(await cloud().findByText(c.badge)).toBeTruthy();
      expect(cloud().getByText(c.line)).toBeTruthy();
      if (c.reason) {
        expect(cloud().getByText(c.reason)).toBeTruthy();
        expect(cloud().getByText(c.info.reason!)).toBeTruthy();  // the code, in the fold
      }
      expect((cloud().getByRole("button", { name: "升级" }) as HTMLButtonElement).disabled).toBe(!c.enabled);
      cleanup();
      removeBridge();
    }
  });

  it("asks before upgrading, then shows the published result and reads the state again", async () => {
    let live = "0.1.5";
    const { answers } = upgrades({
      upgrade: () => {
        live = "0.1.8";
        return PUBLISHED;
      },
    });
    const bridge = renderScreen({
      ...answers,
      UpgradeAvailable: () => ({ available: live !== "0.1.8", currentVersion: live, availableVersion: "0.1.8",
                                 modelKeysMissing: ["MODEL_KEY_OPENAI"], reason: live === "0.1.8" ? "UP_TO_DATE" : undefined }),
    });
    expect(await cloud().findByText("需重新填写模型密钥")).toBeTruthy();
    expect(cloud().getByText("升级后需在模型页重填：MODEL_KEY_OPENAI")).toBeTruthy();
    fireEvent.click(cloud().getByRole("button", { name: "升级" }));
    const dialog = within(screen.getByRole("dialog", { name: "升级前确认" }));
    expect(dialog.getByText("从 0.1.5 升级到 0.1.8，保留资源和数据。")).toBeTruthy();
    expect(dialog.getByText("签名与迁移历史已校验；失败不会改云端。")).toBeTruthy();
    fireEvent.click(dialog.getByRole("button", { name: "取消" }));
    expect(bridge.count("Upgrade")).toBe(0);
    fireEvent.click(cloud().getByRole("button", { name: "升级" }));
    fireEvent.click(screen.getByRole("button", { name: "确认升级" }));
    expect(await cloud().findByText("升级结果")).toBeTruthy();
    expect(cloud().getByText("已发布，接着验证收发。")).toBeTruthy();
    expect(await cloud().findByText("已是最新")).toBeTruthy();
    expect(bridge.count("Upgrade")).toBe(1);
    expect(bridge.count("UpgradeAvailable")).toBe(2);
  });

  it("an open upgrade offers 继续 only: neither 升级 nor 重新升级 until it is settled", async () => {
    let resumed = false;
    const { answers } = upgrades({
      upgrade: () => {
        throw failure("OPERATION_IN_PROGRESS: an earlier install or upgrade for this Worker is unresolved",
                      { operationId: "op-9", state: "needs_input", workerName: "plumtide-bot", steps: STEPS });
      },
      resume: (id) => {
        expect(id).toBe("op-9");
        resumed = true;
        return { operationId: "op-9", state: "published", workerName: "plumtide-bot", steps: STEPS };
      },
    });
    const bridge = renderScreen({
      ...answers,
      UpgradeAvailable: () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }),
    });
    await confirmUpgrade();
    fireEvent.click(await cloud().findByRole("button", { name: "继续" }));
    expect(cloud().queryByRole("button", { name: "重新升级" })).toBeNull();
    expect(cloud().getAllByRole("button", { name: "继续" })).toHaveLength(1);
    await waitFor(() => expect(resumed).toBe(true));
    expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
    expect(bridge.count("ResumeOperation")).toBe(1);
    // The resumed answer is the one the page shows when it opens again.
    reopen(bridge);
    expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
    expect(cloud().queryByRole("button", { name: "重新升级" })).toBeNull();
  });

  it("an open upgrade still blocks 升级 before its answer shows", async () => {
    let shownOpen = true;
    const { answers } = upgrades({ upgrade: () => PUBLISHED });
    const bridge = renderScreen({ ...answers, UpgradeAvailable: () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }) });
    bridge.close();
    await waitFor(() => expect(bridge.count("UpgradeAvailable")).toBe(1));
    // The pending card lists an upgrade record whose outcome is open: 升级 waits until it is settled.
    const frame = (pending: unknown[]) => ({
      page: "updates", navigate() {}, boot: async () => {}, setImportMode() {}, scrollToPending() {}, setDirty() {},
      pending,
    }) as unknown as FrameActions;
    const record = { operationId: "op-4", kind: "upgrade", accountId: "a", workerName: "plumtide-bot", state: "unknown" };
    const view = render(
      <QueryClientProvider client={bridge.client}>
        <FrameContext.Provider value={frame(shownOpen ? [record] : [])}>
          <UpdatesScreen />
        </FrameContext.Provider>
      </QueryClientProvider>,
    );
    await cloud().findByText("当前 0.1.5 → 可用 0.1.8");
    expect(upgradeButton().disabled).toBe(true);
    shownOpen = false;
    view.rerender(
      <QueryClientProvider client={bridge.client}>
        <FrameContext.Provider value={frame([{ ...record, state: "failed" }])}>
          <UpdatesScreen />
        </FrameContext.Provider>
      </QueryClientProvider>,
    );
    await waitFor(() => expect(upgradeButton().disabled).toBe(false));
  });

  it("shows a refusal before anything ran in its own box and keeps the earlier answer", async () => {
    let refuse = false;
    const { answers } = upgrades({
      upgrade: () => {
        if (refuse) throw failure("RESTORE_PENDING: an earlier restore is unfinished; retry it before starting another");
        return PUBLISHED;
      },
    });
    renderScreen({ ...answers, UpgradeAvailable: () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }) });
    await confirmUpgrade();
    expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
    refuse = true;
    await confirmUpgrade();
    expect(await cloud().findByRole("button", { name: "重新升级" })).toBeTruthy();
    expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
  });

  it("keeps a failed read in its own card and checks the client", async () => {
    let fail = true;
    const bridge = renderScreen({
      UpgradeAvailable: () => {
        throw failure("AUTH_REQUIRED: 请先连接 Cloudflare");
      },
      CheckClientUpdates: () => {
        if (fail) throw failure("SERVICE_UNAVAILABLE: 应用服务未完成初始化");
        return null;
      },
    });
    expect(await cloud().findByRole("alert")).toBeTruthy();
    const client = within(screen.getByRole("region", { name: "桌面客户端" }));
    expect(client.getByText(`v${CLIENT_VERSION}`)).toBeTruthy();
    fireEvent.click(client.getByRole("button", { name: "检查更新" }));
    fireEvent.click(await client.findByRole("button", { name: "重试" }));
    await waitFor(() => expect(bridge.count("CheckClientUpdates")).toBe(2));
    fail = false;
    // The button is disabled until the retried check has failed; a click before that is lost.
    const check = client.getByRole("button", { name: "检查更新" }) as HTMLButtonElement;
    await waitFor(() => expect(check.disabled).toBe(false));
    fireEvent.click(check);
    expect(await client.findByText("已开始检查，结果会在弹出的窗口中显示。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(bridge.count("UpgradeAvailable")).toBe(2));
  });

  it("names the version the program is built as", () => {
    const pkg = JSON.parse(readFileSync(resolve(process.cwd(), "package.json"), "utf8"));
    const cmake = readFileSync(resolve(process.cwd(), "..", "CMakeLists.txt"), "utf8");
    expect(CLIENT_VERSION).toBe(pkg.version);
    expect(cmake).toContain(`project(plumtide VERSION ${CLIENT_VERSION} `);
  });
});

describe("an upgrade followed wherever the user was", () => {
  const AVAILABLE = () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" });

  it("shows it running after leaving and coming back, then its answer until closed", async () => {
    const upload = held<ResultDTO>();
    const { program, answers } = upgrades({ upgrade: () => upload.answer });
    const page = renderScreen({ ...answers, UpgradeAvailable: AVAILABLE });
    await confirmUpgrade();
    await waitFor(() => expect(upgradeButton().textContent).toBe("正在升级…"));
    expect(upgradeButton().disabled).toBe(true);
    // Before the program has written its record, the region already says the upgrade runs, and
    // the badge no longer offers a new version.
    const early = within(screen.getByRole("region", { name: "升级进度" }));
    expect(early.getByText("正在升级云端服务，完成前请不要关闭客户端…")).toBeTruthy();
    expect(cloud().getByText("正在升级", { selector: ".badge" })).toBeTruthy();
    expect(cloud().queryByText("有新版本")).toBeNull();
    program.record = UPLOADING;
    const progress = async () => within(await screen.findByRole("region", { name: "升级进度" }, polled));
    expect(await (await progress()).findByText("正在上传 Worker 脚本并应用数据库迁移", {}, polled)).toBeTruthy();

    // Back on the page while it runs: still running, 升级 not offered, the record followed.
    reopen(page);
    expect(upgradeButton().textContent).toBe("正在升级…");
    expect(upgradeButton().disabled).toBe(true);
    expect(await (await progress()).findByText("操作 ID：op-1", {}, polled)).toBeTruthy();
    expect(cloud().queryByText("升级结果")).toBeNull();

    // It ends while the user is on another page; coming back shows the answer, and again after
    // that, with the release state read anew.
    page.close();
    upload.give(PUBLISHED);
    await waitFor(() => expect(program.running).toBe(0));
    const reads = page.count("UpgradeAvailable");
    for (let visit = 0; visit < 2; visit++) {
      reopen(page);
      expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
      expect(cloud().getByText("操作 ID：op-1")).toBeTruthy();
      expect(screen.queryByRole("region", { name: "升级进度" })).toBeNull();
      await waitFor(() => expect(upgradeButton().disabled).toBe(false));
    }
    expect(page.count("UpgradeAvailable")).toBeGreaterThan(reads);

    // Closed, it stays closed, also in a page opened afresh.
    fireEvent.click(cloud().getByRole("button", { name: "关闭" }));
    expect(cloud().queryByText("升级结果")).toBeNull();
    const asked = page.count("UpgradeProgress");
    reopen(page, createQueryClient({ onAuthFailure() {}, onSuccess() {} }));
    await waitFor(() => expect(page.count("UpgradeProgress")).toBeGreaterThan(asked));
    await cloud().findByText("有新版本");
    expect(cloud().queryByText("升级结果")).toBeNull();
  });

  it("follows an upgrade that a reloaded page finds running to its answer and error", async () => {
    const upload = held<ResultDTO>();
    const unknown = { ...UPLOADING, state: "unknown" };
    const { program, answers } = upgrades({
      upgrade: async () => {
        await upload.answer;
        throw failure("VERIFY_FAILED: the upgrade could not restore the cron schedules", unknown);
      },
    });
    const started = (answers.Upgrade() as Promise<unknown>).catch(() => undefined);  // the page that asked is gone
    program.record = UPLOADING;
    const bridge = renderScreen({ ...answers, UpgradeAvailable: AVAILABLE });
    expect(await cloud().findByRole("button", { name: "正在升级…" })).toBeTruthy();
    expect(await screen.findByText("正在上传 Worker 脚本并应用数据库迁移")).toBeTruthy();
    const reads = bridge.count("UpgradeAvailable");
    upload.give(PUBLISHED);
    await started;
    expect(await cloud().findByText("升级结果", {}, polled)).toBeTruthy();
    expect(within(cloud().getByRole("alert")).getByText("VERIFY_FAILED")).toBeTruthy();
    expect(cloud().getByRole("button", { name: "继续" })).toBeTruthy();
    await waitFor(() => expect(bridge.count("UpgradeAvailable")).toBe(reads + 1));
  });

  it("a new check replaces the answer shown", async () => {
    const { answers } = upgrades({ upgrade: () => PUBLISHED });
    const page = renderScreen({ ...answers, UpgradeAvailable: AVAILABLE });
    await confirmUpgrade();
    expect(await cloud().findByText("升级结果")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(cloud().queryByText("升级结果")).toBeNull());
    reopen(page);
    await cloud().findByText("有新版本");
    expect(cloud().queryByText("升级结果")).toBeNull();
  });
});
