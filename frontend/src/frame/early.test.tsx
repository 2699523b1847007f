import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "./App";
import { connected, failure, installBridge, readyAnswers, removeBridge } from "../test/fakeBridge";
import { CallError } from "../bridge/bridge";
import { service } from "../bridge/service";

// The inline start script exactly as index.html carries it, run the way the page runs it.
const startScript = (() => {
  const html = readFileSync(resolve(process.cwd(), "index.html"), "utf8");
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  expect(inline).toHaveLength(1);
  return new Function(inline[0]) as () => void;
})();

afterEach(() => {
  cleanup();
  removeBridge();
  delete window.plumtideEarlyCalls;
});

describe("the start script's early calls", () => {
  it.each([
    ["Name", () => service.Name(), "PlumTide Bot"],
    ["BootState", () => service.BootState(), connected()],
    ["Theme", () => service.Theme(), "dark"],
  ])("%s: the first call takes the early answer, later ones ask the bridge", async (operation, call, answer) => {
    const bridge = installBridge(readyAnswers({ BootState: () => connected(), Theme: () => "dark" }));
    startScript();
    expect(bridge.calls.map((c) => c.name)).toEqual(["Service.Name", "Service.BootState", "Service.Theme"]);
    expect(await call()).toEqual(answer);
    expect(bridge.count(operation)).toBe(1);
    expect(await call()).toEqual(answer);
    expect(bridge.count(operation)).toBe(2);
  });

  it("an early failure reaches its caller with the error text and the record", async () => {
    installBridge(readyAnswers({ BootState: () => Promise.reject(failure("AUTH_REQUIRED: 请先登录", { state: "x" })) }));
    startScript();
    const caught = await service.BootState().catch((e: unknown) => e);
    expect(caught).toBeInstanceOf(CallError);
    expect((caught as CallError).message).toBe("AUTH_REQUIRED: 请先登录");
    expect((caught as CallError).record).toEqual({ state: "x" });
  });

  it("without a bridge the script calls nothing and the page's calls fail as before", async () => {
    startScript();
    expect(window.plumtideEarlyCalls).toBeUndefined();
    await expect(service.BootState()).rejects.toThrow(/^SERVICE_UNAVAILABLE: /);
  });

  it("the page's start makes each of its first calls once", async () => {
    const bridge = installBridge(readyAnswers());
    startScript();
    render(<App />);
    expect(await screen.findByRole("heading", { name: "服务概览" })).toBeTruthy();
    for (const operation of ["Name", "BootState", "Theme"]) expect(bridge.count(operation)).toBe(1);
  });
});
