// The display each window suite runs on never starts over when its last client leaves: a server
// that did would cut off a client connecting meanwhile, such as a test looking at the windows
// while the program it watches ends.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

function xprop(...args) {
  return spawnSync("xprop", ["-display", process.env.PLUMTIDE_TEST_DISPLAY, "-root", ...args], { encoding: "utf8" });
}

test("the display keeps what a client left on it once that client has gone", () => {
  // Each xprop is the display's only client while it runs: a server that reset after the first
  // would have dropped its property with the root window.
  const set = xprop("-f", "PLUMTIDE_MARK", "8s", "-set", "PLUMTIDE_MARK", "kept");
  assert.equal(set.status, 0, set.stderr);
  const read = xprop("PLUMTIDE_MARK");
  assert.equal(read.status, 0, read.stderr);
  assert.match(read.stdout, /PLUMTIDE_MARK\(STRING\) = "kept"/);
});
