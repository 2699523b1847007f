// Unfinished operations of the last BootState, above every page of the ready frame, with
// ignoring, abandoning and resuming, and the last answer below the card.
import { forwardRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { failedResult } from "../bridge/results";
import { service } from "../bridge/service";
import type { OperationDTO, ResultDTO } from "../bridge/types";
import { formatTime, isWarningState, stateLabel } from "../lib/labels";
import { Dialog } from "../ui/Dialog";
import { ErrorBox } from "../ui/ErrorBox";
import { StepsFoldable } from "../ui/StepList";
import { invalidate } from "./queries";

export interface PendingCardProps {
  operations: OperationDTO[];
  // Takes the row out of the list (until the next BootState brings it back).
  onDrop(operationId: string): void;
  boot(): Promise<void>;
  // Set where no deployment is selected yet (the onboarding screens): resuming an operation other
  // than an install first selects its Worker, since only installs continue without a selection.
  selectBeforeResume?: boolean;
}

export const PendingCard = forwardRef<HTMLElement, PendingCardProps>(function PendingCard(
  { operations, onDrop, boot, selectBeforeResume },
  ref,
) {
  const queryClient = useQueryClient();
  const [busyId, setBusyId] = useState<string | null>(null);
  const [abandoning, setAbandoning] = useState<OperationDTO | null>(null);
  const [answer, setAnswer] = useState<ResultDTO | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  const resume = async (operation: OperationDTO) => {
    const { operationId } = operation;
    setBusyId(operationId);
    setFailure(null);
    try {
      if (selectBeforeResume && operation.kind !== "install" && operation.workerName) {
        await service.SelectDeployment(operation.workerName);
      }
      const result = await service.ResumeOperation(operationId);
      setAnswer(result);
      await invalidate.everything(queryClient);
      if (result.state === "published") {
        onDrop(operationId);
        await boot();
      }
    } catch (err) {
      const record = failedResult(err);
      if (record) setAnswer(record);
      setFailure(err);
      void invalidate.everything(queryClient);
    } finally {
      setBusyId(null);
    }
  };

  const abandon = async (operation: OperationDTO) => {
    setBusyId(operation.operationId);
    setFailure(null);
    try {
      const result = await service.AbandonOperation(operation.operationId);
      setAnswer(result);
      setAbandoning(null);
      await invalidate.everything(queryClient);
      if (result.state === "cancelled") onDrop(operation.operationId);
    } catch (err) {
      const record = failedResult(err);
      if (record) setAnswer(record);
      setAbandoning(null);
      setFailure(err);
    } finally {
      setBusyId(null);
    }
  };

  const first = operations[0];
  return (
    <>
      {operations.length > 0 && (
        <section className="card pending-card" ref={ref} aria-labelledby="pending-title">
          <header className="card-header">
            <div>
              <h2 id="pending-title">有未完成的操作</h2>
              <p className="muted">继续前会先核对云端状态。</p>
            </div>
            <span className="badge">{operations.length} 项</span>
          </header>
          <ul className="pending-list">
            {operations.map((op) => (
              <li key={op.operationId} className="pending-row">
                <div className="pending-info">
                  <p className="pending-name">
                    <span>{op.workerName || op.operationId}</span>
                    <span className={`badge${isWarningState(op.state) ? " warning" : ""}`}>{stateLabel(op.state)}</span>
                    {op.kind && <span className="badge subtle">{op.kind}</span>}
                  </p>
                  <p className="muted small mono-line">
                    {op.operationId} · {formatTime(op.updatedAt, "时间未知")}
                  </p>
                </div>
                <div className="pending-actions">
                  <button type="button" className="quiet" onClick={() => onDrop(op.operationId)} disabled={busyId !== null}>
                    忽略
                  </button>
                  <button type="button" onClick={() => setAbandoning(op)} disabled={busyId !== null}>放弃</button>
                  <button type="button" className="primary" onClick={() => resume(op)} disabled={busyId !== null}>
                    继续
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </section>
      )}
      {answer && (
        <section className="card pending-answer">
          <p className="pending-name">
            <span className="mono-line">操作 {answer.operationId}</span>
            <span className={`badge${isWarningState(answer.state) ? " warning" : ""}`}>{stateLabel(answer.state)}</span>
          </p>
          <StepsFoldable steps={answer.steps} folded={answer.state === "published" || answer.state === "completed"} />
        </section>
      )}
      {failure !== null && (
        <ErrorBox error={failure} onRetry={first ? () => resume(first) : undefined} busy={busyId !== null} />
      )}
      {abandoning && (
        <Dialog
          title="确认放弃操作"
          onCancel={() => busyId === null && setAbandoning(null)}
          actions={
            <>
              <button type="button" onClick={() => setAbandoning(null)} disabled={busyId !== null}>返回</button>
              <button type="button" className="danger" onClick={() => abandon(abandoning)} disabled={busyId !== null}>
                确认放弃
              </button>
            </>
          }
        >
          <p>只取消本机的待处理记录，云端资源不受影响。</p>
        </Dialog>
      )}
    </>
  );
});
