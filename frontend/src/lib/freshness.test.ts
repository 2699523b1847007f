import { describe, expect, it } from "vitest";
import { ageText, syncFailedText } from "./freshness";

describe("freshness texts", () => {
  const saved = "2026-12-14T08:00:00Z";
  const at = (seconds: number) => Date.parse(saved) + seconds * 1000;
  it.each([
    [0, "刚刚的数据"],
    [59, "刚刚的数据"],
    [60, "1 分钟前的数据"],
    [179, "2 分钟前的数据"],
    [3600, "60 分钟前的数据"],
  ])("%d s after saving: %s", (seconds, text) => {
    expect(ageText(saved, at(seconds))).toBe(text);
  });

  it("names the age of placeholder data when a refresh fails", () => {
    expect(syncFailedText(null, at(0))).toBe("无法同步最新数据");
    expect(syncFailedText(saved, at(300))).toBe("无法同步最新数据 · 显示的是 5 分钟前的数据");
  });
});
