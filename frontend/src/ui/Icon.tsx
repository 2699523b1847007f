// Small line icons drawn inline.
export type IconName = "done" | "failed" | "attention" | "working" | "neutral" | "menu";

const PATHS: Record<IconName, string> = {
  done: "M4 8.5l2.5 2.5L12 5.5",
  failed: "M5 5l6 6M11 5l-6 6",
  attention: "M8 4v5M8 11.5v.5",
  working: "M8 2.5a5.5 5.5 0 1 1-5.5 5.5",
  neutral: "M6 8h4",
  menu: "M3 4.5h10M3 8h10M3 11.5h10",
};

export function Icon({ name, className }: { name: IconName; className?: string }) {
  return (
    <svg
      className={`icon icon-${name}${className ? ` ${className}` : ""}`}
      viewBox="0 0 16 16"
      width="16"
      height="16"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
