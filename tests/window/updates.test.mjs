// The native update box in the real window: a failed check says so in Chinese, and its 详情 (one
// long line of the failure without blanks) wraps inside a box that stays narrower than the
// window, opened from the keyboard. With PLUMTIDE_SCREENSHOTS=<dir> it saves the box folded and
// open, in light and dark, with the window at 1024x720 and 640x480.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { withWindow } from "./harness.mjs";

const display = () => process.env.PLUMTIDE_TEST_DISPLAY;
const shots = process.env.PLUMTIDE_SCREENSHOTS;

async function waitUntil(check, what, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 150));
  }
}

// The program's windows on the display with their sizes (its 10x10 helpers left out).
function windows() {
  const tree = spawnSync("xwininfo", ["-display", display(), "-root", "-children"], { encoding: "utf8" });
  assert.equal(tree.status, 0, tree.stderr);
  return tree.stdout
    .split("\n")
    .filter((l) => l.includes('("plumtide-windowhost"') && !/ 10x10\+/.test(l))
    .map((l) => {
      const [, id, width, height, x, y] = /^\s*(0x[0-9a-f]+) .* (\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(l) ?? [];
      return { id, width: Number(width), height: Number(height), x: Number(x), y: Number(y) };
    })
    .filter((w) => w.id);
}

function key(id, chord) {
  const sent = spawnSync("python3", [join(import.meta.dirname, "x_window.py"), "key", id, chord], {
    encoding: "utf8",
    env: { ...process.env, DISPLAY: display() },
  });
  assert.equal(sent.status, 0, sent.stderr);
}

function shoot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  const out = spawnSync("import", ["-display", display(), "-window", "root", join(shots, `${name}.png`)], { encoding: "utf8" });
  assert.equal(out.status, 0, out.stderr);
}

test("a failed update check wraps its 详情 inside a box narrower than the window", async () => {
  // A feed host that nothing answers, behind an address long enough to make one unbroken line.
  process.env.PLUMTIDE_WINDOWHOST_UPDATE_HOST = `http://127.0.0.1:9/${"feed-mirror-".repeat(12)}unreachable`;
  try {
    await withWindow(async ({ wd }) => {
      for (const scheme of ["light", "dark"]) {
        for (const [width, height] of [[1024, 720], [640, 480]]) {
          assert.equal((await wd.call("Service.SetTheme", scheme)).ok, true);
          await wd.setSize(width, height);
          const rect = await wd.cmd("GET", "/window/rect");
          const before = new Set(windows().map((w) => w.id));
          assert.equal((await wd.call("Service.CheckClientUpdates")).ok, true);
          const box = await waitUntil(() => windows().find((w) => !before.has(w.id)), "the update box");
          const name = `update-box-${scheme}-${width}x${height}`;
          shoot(`${name}-folded`);
          const inside = (w) => w.x >= rect.x && w.x + w.width <= rect.x + rect.width;
          assert.ok(inside(box), `the folded box ${JSON.stringify(box)} is not inside the window ${JSON.stringify(rect)}`);

          // From the keyboard: 确定 has the focus, Tab reaches 详情 and Space opens it.
          key(box.id, "Tab");
          key(box.id, "space");
          const open = await waitUntil(() => {
            const now = windows().find((w) => w.id === box.id);
            return now && now.height > box.height ? now : null;
          }, "详情 to open");
          shoot(`${name}-open`);
          // Opened in place: as wide as it was, so it stays where it was put, inside the window.
          assert.equal(open.width, box.width, "the box grew sideways when 详情 opened");
          assert.ok(inside(open), `the open box ${JSON.stringify(open)} is not inside the window ${JSON.stringify(rect)}`);
          assert.ok(open.width <= 640, `the open box is ${open.width} px wide: its detail did not wrap`);

          key(box.id, "Escape");
          await waitUntil(() => !windows().some((w) => w.id === box.id), "the box to close");
        }
      }
    });
  } finally {
    delete process.env.PLUMTIDE_WINDOWHOST_UPDATE_HOST;
  }
});
