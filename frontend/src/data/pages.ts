// The pages of the management frame, in navigation order.
export const PAGES = [
  { id: "overview", label: "服务概览" },
  { id: "models", label: "模型" },
  { id: "mcp", label: "服务" },
  { id: "entries", label: "消息入口" },
  { id: "diagnostics", label: "诊断" },
  { id: "backup", label: "数据备份" },
  { id: "updates", label: "更新" },
] as const;

export type PageId = (typeof PAGES)[number]["id"];

export const START_PAGE: PageId = "overview";

export function pageLabel(page: PageId): string {
  return PAGES.find((p) => p.id === page)?.label ?? page;
}
