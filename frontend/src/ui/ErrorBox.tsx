// The one box in which every failed call is shown: the short text (or the message), the code
// and detail folded away, and the actions that apply to the code. A failure whose record says the
// outcome is open is never retried: the box offers 继续 and 放弃 in place of the retry.
import type { ResultDTO } from "../bridge/types";
import { errorView } from "../lib/errors";
import { useFrame } from "../data/context";
import { OutcomeActions, uncertainRecord } from "./Outcome";
import { useReveal } from "./reveal";

export interface ErrorBoxProps {
  error: unknown;
  onRetry?: () => void;
  retryLabel?: string;
  onReload?: () => void;
  reloadLabel?: string;
  busy?: boolean;
  // Set where the screen shows 继续 for an open outcome itself (its result card, its row).
  continueElsewhere?: boolean;
  // Set where the retry is itself a resume (which settles the outcome before it sends anything).
  retryResumes?: boolean;
  // Each answer of the box's own 继续 or 放弃.
  onOutcome?(answer: ResultDTO): void;
}

export function ErrorBox(props: ErrorBoxProps) {
  const { error, retryLabel, reloadLabel, busy, continueElsewhere, retryResumes, onOutcome } = props;
  const frame = useFrame();
  const box = useReveal<HTMLDivElement>(error);
  if (error === null || error === undefined) return null;
  const view = errorView(error);
  const { code } = view;
  const open = uncertainRecord(error);
  const onRetry = open && !retryResumes ? undefined : props.onRetry;
  const onReload = open ? undefined : props.onReload;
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
      {open && !continueElsewhere && !retryResumes && (
        <OutcomeActions key={open.operationId} operationId={open.operationId} onAnswer={onOutcome} disabled={busy} />
      )}
    </div>
  );
}
