// Every page operation, called through the real window's bridge after a normal start, signed in,
// with the installed bot selected and running: none answers that the service is not wired
// ("应用服务未完成初始化"), and none that needs the account or the deployment is stopped by
// their guards. An operation may still fail for its own reason (nothing pending, no such server).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";
import { ACCOUNT, MODEL, seedAccount, signIn, withWindow } from "./harness.mjs";

const UNWIRED = "应用服务未完成初始化";
const WORKER = "plumtide-bot";

// The two file choosers open the system's file panel, which no WebDriver session can answer;
// the backup suite of the user's day reaches the backup folder without them.
const NOT_CALLED = new Set(["ChooseBackupDir", "ChooseBackup"]);

// The arguments of each operation, in the order of the calls. The ones that change the sign-in or
// show a dialog of the window shell come last.
const CALLS = [
  ["Name", []],
  ["Theme", []],
  ["SetTheme", ["light"]],
  ["TelemetryEnabled", []],
  ["SetTelemetryEnabled", [false]],
  ["CloudflareStatus", []],
  ["BootState", []],
  ["ListWorkers", []],
  ["SelectDeployment", [WORKER]],
  ["InspectImport", []],
  ["ConfirmImport", [{}]],
  ["UpgradeAvailable", []],
  ["Upgrade", []],
  ["UpgradeProgress", []],
  ["PendingOperations", []],
  ["ResumeOperation", ["op-0000"]],
  ["AbandonOperation", ["op-0000"]],
  ["GetConfig", []],
  ["CachedConfig", []],
  ["CachedStatus", []],
  ["PreviewConfig", [{ ownerUserIds: [11, 12] }]],
  ["PublishConfig", [{ ownerUserIds: [11, 12] }]],
  ["StartWeChatLogin", []],
  ["CancelWeChatLogin", ["login-00000000000000000000000000000000"]],
  ["ConnectTelegram", ["123456:unknown-to-telegram"]],
  ["SelectEntry", ["telegram"]],
  ["McpCatalog", []],
  ["AddMcpServer", [{ catalogId: "", name: "probe", custom: { url: "https://mcp.example.com/mcp", oauth: false } }]],
  ["UpdateMcpServer", ["probe", {}, []]],
  ["ProbeMcp", ["probe"]],
  ["McpStatus", []],
  ["StartMcpOAuth", ["probe"]],
  ["RemoveMcpServer", ["probe"]],
  ["Status", []],
  ["ExportDiagnostics", []],
  ["ProbeModel", ["workers-ai", "@cf/google/gemma-4-26b-a4b-it", "", "", ""]],
  ["ModelCatalog", []],
  ["BackupSettings", []],
  ["SaveBackupSettings", [{ dir: "", auto: false, intervalHours: 24, keep: 7 }]],
  ["OpenBackupFolder", []],
  ["ListBackups", []],
  ["ExportData", []],
  ["ChooseBackupAt", ["/nonexistent/backup.zip"]],
  ["RestoreData", []],
  ["PendingRestore", []],
  ["RetryRestore", [false]],
  ["AbandonPendingRestore", []],
  ["Install", [{
    accountId: ACCOUNT, workerName: "second-bot", bucketName: "second-files", telegramUserIds: [11],
    butlerModel: MODEL, taskModel: MODEL, activeChannel: "telegram",
  }]],
  ["StartCloudflareLogin", []],
  ["ConfirmCloudflareAccount", [ACCOUNT]],
  ["CancelCloudflareLogin", ["login-00000000000000000000000000000000"]],
  ["CheckClientUpdates", []],
  ["DisconnectCloudflare", []],
];

const GUARDS = /^(AUTH_REQUIRED|TARGET_NOT_SELECTED|TARGET_ACCOUNT_MISMATCH):/;
const BEFORE_SIGN_IN_CHANGES = CALLS.findIndex(([name]) => name === "StartCloudflareLogin");

test("every page operation is wired after a normal start", async () => {
  const listed = spawnSync(process.env.PLUMTIDE_WINDOWHOST, ["--list-operations"], { encoding: "utf8" });
  assert.equal(listed.status, 0, listed.stderr);
  const names = listed.stdout.trim().split("\n").map((n) => n.replace(/^Service\./, ""));
  const called = new Set(CALLS.map(([name]) => name));
  assert.deepEqual(names.filter((n) => !called.has(n) && !NOT_CALLED.has(n)), [], "operations without a call here");

  await withWindow(async (window) => {
    const { wd } = window;
    await seedAccount(window, { script: WORKER, secrets: { MODEL_KEY_ANTHROPIC: "sk-ant-wired-check-0000000000" } });
    await signIn(wd);
    const answers = [];
    for (const [index, [name, args]] of CALLS.entries()) {
      const answer = await wd.call(`Service.${name}`, ...args);
      answers.push([name, answer]);
      if (process.env.PLUMTIDE_WINDOW_VERBOSE) console.log(name, JSON.stringify(answer).slice(0, 300));
      if (answer.ok) continue;
      assert.doesNotMatch(answer.error, new RegExp(UNWIRED), `${name} is not wired: ${answer.error}`);
      if (index < BEFORE_SIGN_IN_CHANGES) assert.doesNotMatch(answer.error, GUARDS, `${name}: ${answer.error}`);
    }
    // The calls reached their subsystems: the selected bot answered the export, the MCP servers
    // were published, the diagnostics and status ran, the install made the second deployment.
    const ok = new Map(answers.filter(([, a]) => a.ok).map(([n, a]) => [n, a.value]));
    // Every refusal, in order: the first one is where a later operation's failure starts.
    const refused = answers.filter(([, a]) => !a.ok).map(([n, a]) => `${n}: ${a.error}`).join("\n");
    for (const name of ["ExportData", "Status", "ExportDiagnostics", "GetConfig", "Install", "McpCatalog", "AddMcpServer", "RemoveMcpServer"]) {
      assert.ok(ok.has(name), `${name}: ${JSON.stringify(answers.find(([n]) => n === name)?.[1])}\nrefused:\n${refused}`);
    }
    assert.equal(ok.get("Install").workerName, "second-bot");
  });
});
