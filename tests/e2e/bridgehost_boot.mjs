// The page in headless chromium against the real service object through the test bridge host:
// the page boots, calls the service over the bridge and shows what BootState answered.
import { test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser, startBridgeHost } from "./harness.mjs";

test("the page shows the boot state that the service answers", async () => {
  const host = await startBridgeHost({ keychain: false });
  const browser = await launchBrowser();
  try {
    const url = host.url;
    const page = await browser.context.newPage();
    await page.goto(url);
    // Without a keychain no sign-in can be kept: the connection is "unavailable", which the
    // page reports as the keychain notice on its start screen.
    await page.getByText("钥匙串不可用，未改用明文保存。").waitFor({ timeout: 30000 });
    await page.getByText("PlumTide Bot").first().waitFor();
    assert.match(host.output(), /bridgehost: call Service\.BootState ok/);

    // The same bridge object answers direct calls, and failures carry the error text.
    const name = await page.evaluate(() => window.plumtideBridge.call("Service.Name", []));
    assert.equal(name, "PlumTide Bot");
    const failure = await page.evaluate(() =>
      window.plumtideBridge.call("Service.SetTheme", ["Dark"]).then(() => "resolved", (e) => e.message));
    assert.equal(failure, "INVALID_REQUEST: 外观设置无效");

    // Without the token the service is not reachable.
    const refused = await page.evaluate(() =>
      fetch("/__bridge/call", { method: "POST", body: '{"method":"Service.Name","args":[]}' }).then((r) => r.status));
    assert.equal(refused, 403);
  } finally {
    await browser.close();
    await host.stop();
  }
});
