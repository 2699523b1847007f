import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

// The page's folders, from the top down: a file may import from its own folder or from one below
// it, never from one above.
const order = ["frame", "screens", "ui", "data", "lib", "bridge"];
const root = resolve(process.cwd(), "src");

function rank(path: string): number {
  return order.indexOf(relative(root, path).split("/")[0]);
}

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("the page's folders", () => {
  it("never import from a folder above their own", () => {
    const upward: string[] = [];
    for (const file of sources(root)) {
      const own = rank(file);
      if (own < 0) continue;
      for (const [, spec] of readFileSync(file, "utf8").matchAll(/(?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}\/[^"']*)["']/g)) {
        const target = resolve(dirname(file), spec);
        const theirs = rank(target);
        if (theirs >= 0 && theirs < own) upward.push(`${relative(root, file)} imports ${relative(root, target)}`);
      }
    }
    expect(upward).toEqual([]);
  });
});
