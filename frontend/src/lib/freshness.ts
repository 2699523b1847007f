// Texts of the freshness line in each data screen's header.

// The age of placeholder data saved at `savedAt`, as of `now` (milliseconds).
export function ageText(savedAt: string, now: number): string {
  const saved = Date.parse(savedAt);
  const minutes = Number.isNaN(saved) ? 0 : Math.floor((now - saved) / 60_000);
  return minutes < 1 ? "刚刚的数据" : `${minutes} 分钟前的数据`;
}

// The quiet banner shown when a refresh fails while data is on screen.
export function syncFailedText(placeholderSavedAt: string | null, now: number): string {
  const base = "无法同步最新数据";
  return placeholderSavedAt === null ? base : `${base} · 显示的是 ${ageText(placeholderSavedAt, now)}`;
}
