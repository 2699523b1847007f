// The outcome of install, import and the pending flows: state, operation id, steps, warnings,
// resuming and the failure of the last attempt.
import type { ReactNode } from "react";
import type { ResultDTO } from "../bridge/types";
import { isWarningState, stateLabel } from "../lib/labels";
import { ErrorBox } from "./ErrorBox";
import { AbandonButton, isAtWork } from "./Outcome";
import { useReveal } from "./reveal";
import { StepsFoldable } from "./StepList";

export interface ResultCardProps {
  result: ResultDTO;
  title?: string;
  onResume?: () => void;
  resuming?: boolean;
  error?: unknown;
  onRetry?: () => void;
  // The answer of 放弃, offered beside 继续.
  onAbandoned?(answer: ResultDTO): void;
  children?: ReactNode;
}

export function ResultCard({ result, title, onResume, resuming, error, onRetry, onAbandoned, children }: ResultCardProps) {
  const published = result.state === "published";
  const label = stateLabel(result.state);
  const card = useReveal<HTMLElement>(result);
  return (
    <section className="card result-card" ref={card}>
      <header className="card-header">
        <h3>{title ?? label}</h3>
        <span className={`badge${isWarningState(result.state) ? " warning" : ""}`}>{label}</span>
      </header>
      <p>{published ? "已发布，接着验证收发。" : "继续前会先核对云端状态。"}</p>
      <p className="muted mono-line">操作 ID：{result.operationId}</p>
      <StepsFoldable steps={result.steps} folded={published} settled={!isAtWork(result.state)} />
      {result.warnings && result.warnings.length > 0 && (
        <div className="notice warning">
          <p className="notice-title">注意</p>
          <ul>
            {result.warnings.map((warning, index) => (
              <li key={index}>{warning}</li>
            ))}
          </ul>
        </div>
      )}
      {children}
      {onResume && (
        <div className="card-actions">
          <AbandonButton operationId={result.operationId} onAnswer={onAbandoned} disabled={resuming} />
          <button type="button" className="primary" onClick={onResume} disabled={resuming}>继续</button>
        </div>
      )}
      <ErrorBox error={error} onRetry={onRetry} busy={resuming} retryResumes continueElsewhere={onResume !== undefined} />
    </section>
  );
}
