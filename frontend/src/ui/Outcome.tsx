// Operations whose outcome is open. A publishing call that fails after its operation was journalled
// rejects with the operation's record; when that record says the outcome may or may not have taken
// effect, sending the call again could publish twice, so every screen offers the same two ways on
// instead: 继续 (ResumeOperation, which settles the outcome from what is live before it sends
// anything) and 放弃 (AbandonOperation, after a question). ErrorBox shows them for such a failure.
import { useContext, useState } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { UNCERTAIN_STATES, failedResult } from "../bridge/results";
import { service } from "../bridge/service";
import type { ResultDTO } from "../bridge/types";
import { isOpenState, isWarningState, stateLabel } from "../lib/labels";
import { Dialog } from "./Dialog";
import { ErrorBox } from "./ErrorBox";
import { useResume } from "./useResume";

export function isUncertain(state: string | null | undefined): boolean {
  return UNCERTAIN_STATES.has(state ?? "");
}

// An answer whose operation is still at work: one that may move on, and not by waiting for 继续.
// Only such an answer shows the steps it has not reached as in progress.
export function isAtWork(state: string): boolean {
  return isOpenState(state) && !isUncertain(state);
}

// The record of a failure whose outcome is open, when it carries one with an operation id.
export function uncertainRecord(failure: unknown): ResultDTO | null {
  const record = failedResult(failure);
  return record && record.operationId !== "" && isUncertain(record.state) ? record : null;
}

export interface AbandonButtonProps {
  operationId: string;
  onAnswer?(answer: ResultDTO): void;
  disabled?: boolean;
}

// 放弃 for one operation: asks first, then AbandonOperation; a failure shows under it.
export function AbandonButton({ operationId, onAnswer, disabled }: AbandonButtonProps) {
  const queryClient = useContext(QueryClientContext);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const abandon = async () => {
    if (busy) return;
    setBusy(true);
    setFailure(null);
    try {
      onAnswer?.(await service.AbandonOperation(operationId));
    } catch (err) {
      setFailure(err);
    } finally {
      setBusy(false);
      setAsking(false);
      void queryClient?.invalidateQueries();
    }
  };
  return (
    <>
      <button type="button" onClick={() => setAsking(true)} disabled={busy || disabled}>放弃</button>
      {failure !== null && <ErrorBox error={failure} onRetry={() => void abandon()} busy={busy} continueElsewhere />}
      {asking && <AbandonQuestion busy={busy} onBack={() => setAsking(false)} onConfirm={() => void abandon()} />}
    </>
  );
}

// The question before an abandon, wherever 放弃 is offered; 返回 and closing wait while it runs.
export function AbandonQuestion({ busy, onBack, onConfirm }: { busy: boolean; onBack(): void; onConfirm(): void }) {
  return (
    <Dialog
      title="确认放弃操作"
      onCancel={() => !busy && onBack()}
      actions={
        <>
          <button type="button" onClick={onBack} disabled={busy}>返回</button>
          <button type="button" className="danger" onClick={onConfirm} disabled={busy}>确认放弃</button>
        </>
      }
    >
      <p>只取消本机的待处理记录，云端资源不受影响。</p>
    </Dialog>
  );
}

export interface OutcomeActionsProps {
  operationId: string;
  // Each answer of 继续 or 放弃, for the screen to show or to refresh behind.
  onAnswer?(answer: ResultDTO): void;
  disabled?: boolean;
}

// 继续 and 放弃 for one operation, with the state the last of them answered.
export function OutcomeActions({ operationId, onAnswer, disabled }: OutcomeActionsProps) {
  const queryClient = useContext(QueryClientContext);
  const [answer, setAnswer] = useState<ResultDTO | null>(null);

  const shown = (result: ResultDTO) => {
    setAnswer(result);
    onAnswer?.(result);
  };
  const { resume, resuming: busy, resumeError: failure } = useResume(answer?.operationId || operationId, {
    resumed: shown,
    failed(err) {
      const record = failedResult(err);
      if (record) shown(record);
    },
    // What the operation changed shows once the screens read again; the answer is shown first.
    settled: () => void queryClient?.invalidateQueries(),
  });

  const open = answer === null || isUncertain(answer.state);
  return (
    <div className="outcome-actions">
      {open && <p className="muted small">结果未确认。继续前会先核对云端状态。</p>}
      {answer && (
        <p className="outcome-state">
          <span className="mono-line">操作 {answer.operationId}</span>
          <span className={`badge${isWarningState(answer.state) ? " warning" : ""}`}>{stateLabel(answer.state)}</span>
        </p>
      )}
      {open && (
        <div className="card-actions">
          <AbandonButton operationId={answer?.operationId || operationId} onAnswer={shown} disabled={busy || disabled} />
          <button type="button" className="primary" onClick={() => void resume()} disabled={busy || disabled}>
            继续
          </button>
        </div>
      )}
      <ErrorBox error={failure} retryResumes continueElsewhere onRetry={open ? () => void resume() : undefined} busy={busy} />
    </div>
  );
}
