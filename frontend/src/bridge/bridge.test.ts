import { afterEach, describe, expect, it } from "vitest";
import { installBridge, removeBridge } from "../test/fakeBridge";
import { CallError } from "./bridge";
import { onBackupProgress, service } from "./service";

afterEach(removeBridge);

describe("the bridge client", () => {
  it("calls Service.<operation> with the positional arguments", async () => {
    const bridge = installBridge({ ProbeModel: () => ({ kind: "model", state: "verified" }) });
    await service.ProbeModel("openai", "gpt", "sk-1", "", "");
    expect(bridge.calls).toEqual([{ name: "Service.ProbeModel", args: ["openai", "gpt", "sk-1", "", ""] }]);
  });

  it.each([
    ["a plain text", "CONFIG_CONFLICT: changed", "CONFIG_CONFLICT: changed", undefined],
    ["an Error", new Error("NOT_SENT: x"), "NOT_SENT: x", undefined],
    [
      "an Error carrying the page record",
      Object.assign(new Error("VERIFY_FAILED: y"), { record: { operationId: "op-1", state: "unknown" } }),
      "VERIFY_FAILED: y",
      { operationId: "op-1", state: "unknown" },
    ],
    ["something without text", 42, "", undefined],
  ])("a rejection with %s becomes a CallError", async (_name, reason, message, record) => {
    installBridge({ Upgrade: () => Promise.reject(reason) });
    const caught = await service.Upgrade().catch((e: unknown) => e);
    expect(caught).toBeInstanceOf(CallError);
    expect((caught as CallError).message).toBe(message);
    expect((caught as CallError).record).toEqual(record);
  });

  it("without a bridge every call is rejected and events never arrive", async () => {
    await expect(service.BootState()).rejects.toThrow(/^SERVICE_UNAVAILABLE: /);
    const off = onBackupProgress(() => {});
    expect(typeof off).toBe("function");
  });

  it("delivers events by name until unsubscribed", () => {
    const bridge = installBridge({});
    const seen: unknown[] = [];
    const off = onBackupProgress((event) => seen.push(event.phase));
    bridge.emit("backup-progress", { op: "export", phase: "database" });
    bridge.emit("login-status", { phase: "other" });
    off();
    bridge.emit("backup-progress", { op: "export", phase: "finishing" });
    expect(seen).toEqual(["database"]);
  });
});
