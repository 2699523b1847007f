import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { disconnected, installBridge, readyAnswers, removeBridge, type FakeBridge } from "../../test/fakeBridge";
import { SignInCard } from "./SignInCard";

const OP = "login-" + "3".repeat(32);
const URL = "https://dash.cloudflare.example/oauth2/auth?client_id=c&state=s";
const START = Date.parse("2026-12-17T10:00:00Z");

let writes: string[] = [];
let clipboardFails = false;

beforeEach(() => {
  // The clock of the card's countdown only; the page's own promises run as usual.
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
  vi.setSystemTime(START);
  writes = [];
  clipboardFails = false;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (clipboardFails) throw new Error("not allowed");
        writes.push(text);
      },
    },
  });
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

// The card, signed out, with its sign-in started and waiting for the browser step.
async function waiting(extra: Record<string, unknown>): Promise<FakeBridge> {
  const bridge = installBridge(readyAnswers({ BootState: () => disconnected(), StartCloudflareLogin: () => OP }));
  render(<SignInCard connectionError={null} boot={async () => {}} />);
  fireEvent.click(screen.getByRole("button", { name: "使用 Cloudflare 登录" }));
  await act(async () => {});
  act(() => bridge.emit("cloudflare-login", { operationId: OP, state: "waiting_browser", ...extra }));
  return bridge;
}

describe("sign-in waiting for the browser", () => {
  it("shows the authorisation link with 复制链接 and counts down the time left to expiresAt", async () => {
    await waiting({ authUrl: URL, expiresAt: new Date(START + 245_000).toISOString() });
    expect(screen.getByRole("status").textContent).toContain("已在浏览器打开授权页，完成后自动继续。");
    const field = screen.getByLabelText("浏览器没有打开？复制授权链接，粘贴到浏览器地址栏：") as HTMLInputElement;
    expect(field.value).toBe(URL);
    expect(field.readOnly).toBe(true);
    expect(screen.getByText("授权需在 4 分 05 秒内完成，超时后请重新登录。")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "复制链接" }));
    await act(async () => {});
    expect(writes).toEqual([URL]);
    expect(screen.getByText("已复制。")).toBeTruthy();

    act(() => vi.advanceTimersByTime(65_000));
    expect(screen.getByText("授权需在 3 分 00 秒内完成，超时后请重新登录。")).toBeTruthy();
    // Past the limit the countdown is gone rather than showing a time that no longer holds.
    act(() => vi.advanceTimersByTime(181_000));
    expect(screen.queryByText(/授权需在/)).toBeNull();
  });

  it("says how to copy by hand when the clipboard refuses, and shows no link or time it was not given", async () => {
    clipboardFails = true;
    await waiting({ authUrl: URL });
    expect(screen.queryByText(/授权需在/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "复制链接" }));
    await act(async () => {});
    expect(screen.getByText("无法复制，请选中链接后手动复制。")).toBeTruthy();
    cleanup();
    removeBridge();

    await waiting({});
    expect(screen.getByText("已在浏览器打开授权页，完成后自动继续。", { exact: false })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "复制链接" })).toBeNull();
  });
});
