import { describe, expect, it, vi } from "vitest";
import { detailText, formatSize, formatTime, stateLabel, verificationBadge } from "./labels";

describe("detailText", () => {
  it.each([
    ["", "无事件说明"],
    ["   ", "无事件说明"],
    [" probe_ok ", "本机探测成功"],
    ["telegram_configured", "已配置"],
    ["poll_error（连接超时）", "连接超时"],
    ["Probe_ok（x）", "Probe_ok（x）"],
    ["something else", "something else"],
    ["toString", "toString"],
  ])("%j -> %s", (detail, text) => {
    expect(detailText(detail)).toBe(text);
  });
});

describe("verificationBadge", () => {
  it.each([
    [{ kind: "telegram", state: "verified", source: "cloudflare-logs" }, "收发已验证"],
    [{ kind: "wechat", state: "verified", source: "user" }, "用户确认收发"],
    [{ kind: "wechat", state: "verified", source: "config" }, "待验证收发"],
    [{ kind: "telegram", state: "configured" }, "待验证收发"],
    [{ kind: "telegram", state: "unverified", source: "" }, "待验证收发"],
    [{ kind: "telegram", state: "expired" }, null],
    [{ kind: "model", state: "verified", source: "cloudflare-logs" }, null],
  ])("%j", (item, badge) => {
    expect(verificationBadge(item)).toBe(badge);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [5 * 1024 * 1024, "5.0 MiB"],
    [3 * 1024 ** 3, "3.0 GiB"],
    [2048 * 1024 ** 3, "2048.0 GiB"],
  ])("%d -> %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatTime", () => {
  it("writes a 24-hour local time and keeps what does not parse", () => {
    const afternoon = new Date(2026, 11, 14, 15, 4, 5).toISOString();
    expect(formatTime(afternoon, "未记录")).toBe("2026/12/14 15:04:05");
    expect(formatTime("", "未记录观察时间")).toBe("未记录观察时间");
    expect(formatTime("not a time", "未记录")).toBe("not a time");
  });

  it("reads no locale data while the page starts, only when a time is first written", async () => {
    vi.resetModules();
    const Real = Intl.DateTimeFormat;
    const made = vi
      .spyOn(Intl, "DateTimeFormat")
      .mockImplementation(function (this: unknown, ...args: ConstructorParameters<typeof Real>) {
        return new Real(...args);
      } as unknown as typeof Real);
    try {
      const fresh = await import("./labels");
      expect(made).not.toHaveBeenCalled();
      fresh.formatTime(new Date(2026, 0, 2).toISOString(), "未记录");
      fresh.formatTime(new Date(2026, 0, 3).toISOString(), "未记录");
      expect(made).toHaveBeenCalledTimes(1);
    } finally {
      made.mockRestore();
    }
  });
});

describe("stateLabel", () => {
  it("labels known states and shows others as they are", () => {
    expect(stateLabel("needs_input")).toBe("需要输入");
    expect(stateLabel("completed_with_warnings")).toBe("完成（有警告）");
    expect(stateLabel("constructor")).toBe("constructor");
    expect(stateLabel("weird")).toBe("weird");
  });
});
