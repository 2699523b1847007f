// The one box in which every failed call is shown: the short text (or the message), the code
// and detail folded away, and the actions that apply to the code.
import { errorView } from "../lib/errors";
import { useFrame } from "../data/context";
import { useReveal } from "./reveal";

export interface ErrorBoxProps {
  error: unknown;
  onRetry?: () => void;
  retryLabel?: string;
  onReload?: () => void;
  reloadLabel?: string;
  busy?: boolean;
}

export function ErrorBox({ error, onRetry, retryLabel, onReload, reloadLabel, busy }: ErrorBoxProps) {
  const frame = useFrame();
  const box = useReveal<HTMLDivElement>(error);
  if (error === null || error === undefined) return null;
  const view = errorView(error);
  const { code } = view;
  return (
    <div className="error-box" role="alert" ref={box}>
      <p className="error-headline">{view.headline}</p>
      <details className="fold">
        <summary>详情</summary>
        <p className="error-code">{code}</p>
        {view.detail !== null && <p className="error-detail">{view.detail}</p>}
      </details>
      <div className="error-actions">
        {code === "UPGRADE_REQUIRED" && frame && (
          <button type="button" onClick={() => frame.navigate("updates")}>前往更新页</button>
        )}
        {code === "VERSION_UNKNOWN_REIMPORT" && frame && (
          <button type="button" onClick={() => frame.setImportMode(true)}>重新导入</button>
        )}
        {(code === "OPERATION_IN_PROGRESS" || code === "INSTALL_CONFLICT") && frame && (
          <button type="button" onClick={() => frame.scrollToPending()}>先用顶部的「继续」处理</button>
        )}
        {onReload && (
          <button type="button" onClick={onReload} disabled={busy}>{reloadLabel ?? "重新加载"}</button>
        )}
        {onRetry && (
          <button type="button" onClick={onRetry} disabled={busy}>{retryLabel ?? "重试"}</button>
        )}
      </div>
    </div>
  );
}
