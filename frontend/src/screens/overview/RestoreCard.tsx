// The overview's card for a restore that did not finish: retry it, go back to the snapshot
// taken before it, or drop the local record.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { service } from "../../bridge/service";
import type { PendingRestoreDTO } from "../../bridge/types";
import { errorCode } from "../../lib/errors";
import { invalidate } from "../../data/queries";
import { Dialog } from "../../ui/Dialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { useCall } from "../../ui/useCall";

export type RestoreCheck =
  | { kind: "loading" }
  | { kind: "none" }
  | { kind: "record"; record: PendingRestoreDTO }
  | { kind: "failed"; error: unknown };

export function RestoreCard({ check, onChanged }: { check: RestoreCheck; onChanged(): void }) {
  const queryClient = useQueryClient();
  const [asking, setAsking] = useState(false);
  const [lastRetry, setLastRetry] = useState(false);
  // Each action answers with the line telling what it did.
  const action = useCall<string>();
  const busy = action.isPending;
  const done = action.data ?? null;

  const retry = (fromSnapshot: boolean) => {
    setLastRetry(fromSnapshot);
    void action.run(async () => {
      await service.RetryRestore(fromSnapshot);
      await invalidate.configurationAndStatus(queryClient);
      onChanged();
      return "恢复已重新执行。";
    });
  };

  const abandon = () => {
    setAsking(false);
    void action.run(async () => {
      await service.AbandonPendingRestore();
      onChanged();
      return "已清除本机记录，云端未改动。";
    });
  };

  const dialog = asking && (
    <Dialog
      title="放弃未完成的恢复记录？"
      onCancel={() => setAsking(false)}
      actions={
        <>
          <button type="button" onClick={() => setAsking(false)}>取消</button>
          <button type="button" className="danger" onClick={abandon}>确认放弃记录</button>
        </>
      }
    >
      <p>只删除本机记录，不恢复也不回滚云端数据。</p>
    </Dialog>
  );
  const doneLine = done && <p className="notice" role="status">{done}</p>;

  if (check.kind === "failed") {
    if (errorCode(check.error) === "RESTORE_JOURNAL_CORRUPT") {
      return (
        <section className="card warning-card">
          <h2 className="card-title">本机恢复记录无法读取</h2>
          <p>记录已损坏，读不出重试需要的信息。放弃只删本机记录，不碰云端数据。</p>
          <div className="card-actions">
            <button type="button" onClick={() => setAsking(true)} disabled={busy}>放弃记录</button>
          </div>
          <ErrorBox error={action.error} />
          {dialog}
        </section>
      );
    }
    return <p className="muted">暂时无法检查未完成的恢复，请刷新。</p>;
  }
  if (check.kind !== "record") return doneLine || null;

  const { record } = check;
  const running = record.state === "running";
  return (
    <section className="card warning-card">
      <div className="card-header">
        <h2 className="card-title">数据恢复未完成</h2>
        <div className="badges">
          <span className={`badge${running ? "" : " warning"}`}>{running ? "进行中" : "失败"}</span>
          {record.failureCode && <span className="badge warning">{record.failureCode}</span>}
        </div>
      </div>
      <p>{running ? "上次恢复没有正常结束。云端可能只写入了一部分。" : "上次恢复中途失败。云端可能只写入了一部分。"}</p>
      <p className="mono-line small">备份：{record.backupPath}</p>
      <p className="mono-line small">恢复前快照：{record.snapshotPath || "无"}</p>
      <div className="card-actions">
        <button type="button" className="primary" onClick={() => retry(false)} disabled={busy}>重试恢复</button>
        {record.snapshotPath && (
          <button type="button" onClick={() => retry(true)} disabled={busy}>回到恢复前快照</button>
        )}
        <button type="button" onClick={() => setAsking(true)} disabled={busy}>放弃记录</button>
      </div>
      {doneLine}
      <ErrorBox error={action.error} onRetry={() => retry(lastRetry)} busy={busy} />
      {dialog}
    </section>
  );
}
