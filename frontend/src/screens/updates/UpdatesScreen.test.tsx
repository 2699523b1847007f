import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../frame/queries";
import { failure, installBridge, readyAnswers, removeBridge, type Answer, type FakeBridge } from "../../test/fakeBridge";
import UpdatesScreen from "./UpdatesScreen";
import { CLIENT_VERSION } from "./version";

afterEach(() => {
  cleanup();
  removeBridge();
});

const STEPS = [
  { id: "preflight", state: "published", message: "已确认迁移历史与单版本部署", evidence: "v1" },
  { id: "script", state: "published", message: "Worker 脚本与迁移已应用", evidence: "ver-2" },
  { id: "verify", state: "published", message: "已核对定时任务与资源标识", evidence: "ver-2" },
];

function renderScreen(answers: Record<string, Answer>): FakeBridge {
  const bridge = installBridge(readyAnswers(answers));
  const client = createQueryClient({ onAuthFailure() {}, onSuccess() {} });
  render(
    <QueryClientProvider client={client}>
      <UpdatesScreen />
    </QueryClientProvider>,
  );
  return bridge;
}

const cloud = () => within(screen.getByRole("region", { name: "云端服务" }));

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
    const bridge = renderScreen({
      UpgradeAvailable: () => ({ available: live !== "0.1.8", currentVersion: live, availableVersion: "0.1.8",
                                 modelKeysMissing: ["MODEL_KEY_OPENAI"], reason: live === "0.1.8" ? "UP_TO_DATE" : undefined }),
      Upgrade: () => {
        live = "0.1.8";
        return { operationId: "op-1", state: "published", workerName: "plumtide-bot", steps: STEPS };
      },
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

  it("offers to continue an open upgrade and to upgrade again after a failure", async () => {
    let resumed = false;
    const bridge = renderScreen({
      UpgradeAvailable: () => ({ available: true, currentVersion: "0.1.5", availableVersion: "0.1.8" }),
      Upgrade: () => {
        throw failure("OPERATION_IN_PROGRESS: an earlier install or upgrade for this Worker is unresolved",
                      { operationId: "op-9", state: "needs_input", workerName: "plumtide-bot", steps: STEPS });
      },
      ResumeOperation: (id: string) => {
        expect(id).toBe("op-9");
        resumed = true;
        return { operationId: "op-9", state: "published", workerName: "plumtide-bot", steps: STEPS };
      },
    });
    fireEvent.click(await cloud().findByRole("button", { name: "升级" }));
    fireEvent.click(screen.getByRole("button", { name: "确认升级" }));
    expect(await cloud().findByRole("button", { name: "重新升级" })).toBeTruthy();
    fireEvent.click(cloud().getByRole("button", { name: "继续" }));
    await waitFor(() => expect(resumed).toBe(true));
    expect(await cloud().findByText("已发布，接着验证收发。")).toBeTruthy();
    expect(bridge.count("ResumeOperation")).toBe(1);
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
