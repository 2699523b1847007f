// The real window losing its network: WebKit's network monitor follows the default route, and the
// suite runs in a network namespace of its own (see CMakeLists.txt) where it adds and removes that
// route itself. Every page call goes to the shell's bridge, so with the window offline the backup
// page still reads, exports and restores at once and once, and going online again runs nothing
// the user confirmed a second time.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { exportNow, seedAccount, signIn, withWindow } from "./harness.mjs";

// The namespace's only link is the loopback: a default route over it is all the monitor needs.
// Anywhere else the route would be the machine's own, so the suite refuses to touch it.
function network(online) {
  const links = execFileSync("ip", ["-o", "link", "show"], { encoding: "utf8" }).trim().split("\n");
  if (links.length !== 1 || !/^\d+: lo:/.test(links[0])) {
    throw new Error("this suite changes the default route: run it in a network namespace of its own (ctest -R window_offline does)");
  }
  execFileSync("ip", ["route", online ? "replace" : "del", "default", "dev", "lo"], { stdio: "pipe" });
}

// Counts the page's calls by name at the shell's message port, under the bridge object.
async function countCalls(wd) {
  await wd.execute(() => {
    const port = window.webkit.messageHandlers.tideshell;
    const post = port.postMessage.bind(port);
    window.__calls = {};
    port.postMessage = (text) => {
      const name = JSON.parse(text).m;
      window.__calls[name] = (window.__calls[name] ?? 0) + 1;
      return post(text);
    };
  });
}
const calls = (wd, ...names) => wd.execute((list) => list.map((n) => window.__calls[`Service.${n}`] ?? 0), names);

async function waitOnLine(wd, online) {
  await wd.waitFor((want) => navigator.onLine === want && window.__network.at(-1) === (want ? "online" : "offline"),
    [online], { timeout: 60000, what: `the window ${online ? "online" : "offline"}` });
}

test("with the window offline every call runs at once and once, and going online replays nothing", async () => {
  network(true);
  await withWindow(async (window) => {
    const { wd } = window;
    // The roles' provider has its key: the export's publish of its administration token checks it.
    await seedAccount(window, { secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-window-offline-0000" } });
    await signIn(wd);
    const selected = await wd.call("Service.SelectDeployment", "plumtide-bot");
    assert.ok(selected.ok, selected.error);
    await wd.execute(() => location.reload());
    await wd.find("heading", "服务概览", { timeout: 60000 });
    await countCalls(wd);
    await wd.execute(() => {
      window.__network = [];
      for (const name of ["online", "offline"]) addEventListener(name, () => window.__network.push(name));
    });

    network(false);
    await waitOnLine(wd, false);
    await wd.click("button", "数据备份", { within: "nav[aria-label=主导航]" });
    await wd.find("button", "立即备份", { timeout: 60000 });
    await wd.waitFor(() => !document.body.innerText.includes("读取中…"), [], { timeout: 60000, what: "the backup settings" });
    assert.deepEqual(await calls(wd, "BackupSettings"), [1]);
    await exportNow(wd);
    await wd.click("button", "恢复这份");
    await wd.find("css", "[aria-label=恢复摘要]", { timeout: 60000 });
    await wd.click("button", "覆盖并恢复");
    await wd.click("button", "确认覆盖恢复", { within: "[role=dialog]" });
    await wd.waitText("恢复完成", { timeout: 120000 });
    assert.deepEqual(await calls(wd, "ExportData", "RestoreData"), [1, 1]);

    // Back online: nothing the user confirmed runs again. A read asked for after that answering
    // is the sign that whatever going online would start has had its turn.
    network(true);
    await waitOnLine(wd, true);
    const [lists] = await calls(wd, "ListBackups");
    await wd.click("button", "服务概览", { within: "nav[aria-label=主导航]" });
    await wd.find("heading", "服务概览");
    await wd.click("button", "数据备份", { within: "nav[aria-label=主导航]" });
    await wd.waitFor((before) => (window.__calls["Service.ListBackups"] ?? 0) > before && document.querySelector(".backup-files li"),
      [lists], { timeout: 60000, what: "the backup list read again" });
    assert.deepEqual(await calls(wd, "ExportData", "RestoreData"), [1, 1]);
  });
});
