// The updates page: the release state of the bot in the cloud with its upgrade, and the desktop
// client's own update check. It lives in a script of its own, loaded the first time it opens.
import { useCallback, useEffect, useState } from "react";
import { awaitsResume, failedResult } from "../../bridge/results";
import { service } from "../../bridge/service";
import type { ResultDTO, UpgradeDTO } from "../../bridge/types";
import { useFrame } from "../../data/context";
import { shortText } from "../../lib/errors";
import { stateLabel } from "../../lib/labels";
import { Dialog } from "../../ui/Dialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { ResultCard } from "../../ui/ResultCard";
import { useResume } from "../../ui/useResume";
import { ScreenHeader } from "../../ui/ScreenHeader";
import { useReveal } from "../../ui/reveal";
import { StepList } from "../../ui/StepList";
import { useUpgradeProgress } from "./upgradeProgress";
import { CLIENT_VERSION } from "./version";
import "./updates.css";

// Pending upgrade states that a resume or an abandon still has to settle.
const OPEN_RECORD_STATES: ReadonlySet<string> = new Set(["planned", "applying", "verifying", "unknown", "needs_input"]);

const orUnknown = (v: string | undefined) => (v ? v : "未知");

function badgeOf(info: UpgradeDTO): string {
  if (info.available) return "有新版本";
  return info.reason === "UP_TO_DATE" ? "已是最新" : "无需升级";
}

function MissingKeys({ names }: { names: string[] }) {
  return (
    <div className="notice warning">
      <p className="notice-title">需重新填写模型密钥</p>
      <p>升级后需在模型页重填：{names.join("、")}</p>
    </div>
  );
}

// Shown from the moment the upgrade starts: before the program has written its record, the
// region says that it runs.
function Progress({ record }: { record: ResultDTO | null }) {
  const region = useReveal<HTMLElement>(true);
  return (
    <section className="card result-card" aria-labelledby="upgrade-progress-title" ref={region}>
      <header className="card-header">
        <h3 id="upgrade-progress-title">升级进度</h3>
        <span className="badge">{record ? stateLabel(record.state) : "执行中"}</span>
      </header>
      {record ? (
        <>
          <p className="muted mono-line">操作 ID：{record.operationId}</p>
          <StepList steps={record.steps} />
        </>
      ) : (
        <p className="loading-line" role="status">正在升级云端服务，完成前请不要关闭客户端…</p>
      )}
    </section>
  );
}

function CloudCard({ reload }: { reload: number }) {
  const frame = useFrame();
  const [info, setInfo] = useState<UpgradeDTO | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  const [asking, setAsking] = useState(false);

  const read = useCallback(async () => {
    setReadError(null);
    try {
      setInfo(await service.UpgradeAvailable());
    } catch (err) {
      setReadError(err);
    }
  }, []);
  // When an upgrade ends the release state is read again, and a quiet boot brings the pending
  // list up to date (the upgrade listed there while it ran, or left unfinished).
  const upgrade = useUpgradeProgress(() => {
    void read();
    void frame?.boot();
  });
  const { close } = upgrade;
  // A new check (the header's refresh) replaces the answer shown; only a refresh runs this again,
  // so `close` is left out of the dependencies.
  useEffect(() => {
    if (reload > 0) close();
    void read();
  }, [read, reload]);

  const { resume, resuming, resumeError, setResumeError } = useResume(upgrade.answer?.operationId, {
    resumed: (answer) => upgrade.settle(answer, null),
    failed: (err) => upgrade.settle(failedResult(err), err),
    settled: () => void read(),
  });

  const start = () => {
    setAsking(false);
    setResumeError(null);
    void upgrade.start();
  };

  const { running, answer } = upgrade;
  const missing = info?.modelKeysMissing ?? [];
  // An upgrade whose outcome is open is settled by 继续 or 放弃 only: a new upgrade beside it could
  // upload a second version.
  const openUpgrade =
    awaitsResume(answer) ||
    (frame?.pending ?? []).some((op) => op.kind === "upgrade" && !op.running && OPEN_RECORD_STATES.has(op.state));
  return (
    <section className="card updates-card" aria-label="云端服务">
      <header className="card-header">
        <h2>云端服务</h2>
        {running ? (
          <span className="badge current">正在升级</span>
        ) : (
          info && <span className={`badge${info.available ? " current" : ""}`}>{badgeOf(info)}</span>
        )}
      </header>
      <p className="muted">升级前会校验包签名。</p>
      {info ? (
        <p className="version-line">
          当前 {orUnknown(info.currentVersion)} → 可用 {orUnknown(info.availableVersion)}
        </p>
      ) : (
        !readError && <p className="loading-line">正在读取版本信息。</p>
      )}
      {info?.reason && (
        <div className="reason-line">
          <p>{shortText(info.reason)}</p>
          <details className="fold">
            <summary>详情</summary>
            <p className="error-code">{info.reason}</p>
          </details>
          {info.reason === "VERSION_UNKNOWN_REIMPORT" && frame && (
            <div className="card-actions">
              <button type="button" onClick={() => frame.setImportMode(true)}>重新导入</button>
            </div>
          )}
        </div>
      )}
      {missing.length > 0 && <MissingKeys names={missing} />}
      <div className="card-actions">
        <button
          type="button"
          className="primary"
          onClick={() => setAsking(true)}
          disabled={!info?.available || running || resuming || openUpgrade}
        >
          {running ? "正在升级…" : "升级"}
        </button>
      </div>
      <ErrorBox error={readError} onRetry={() => void read()} />
      {running && <Progress record={upgrade.record} />}
      {answer && (
        <ResultCard
          result={answer}
          title="升级结果"
          onResume={awaitsResume(answer) && !resumeError ? () => void resume() : undefined}
          onAbandoned={(abandoned) => {
            upgrade.settle(abandoned, null);
            void frame?.boot();
          }}
          resuming={resuming}
          error={resumeError}
          onRetry={() => void resume()}
        >
          <div className="card-actions">
            <button type="button" className="quiet" onClick={close} disabled={resuming}>关闭</button>
          </div>
        </ResultCard>
      )}
      {!running && (
        <ErrorBox
          error={upgrade.failure}
          onRetry={openUpgrade ? undefined : start}
          retryLabel="重新升级"
          busy={running || resuming}
          continueElsewhere={answer !== null}
        />
      )}
      {asking && info && (
        <Dialog
          title="升级前确认"
          onCancel={() => setAsking(false)}
          actions={
            <>
              <button type="button" onClick={() => setAsking(false)}>取消</button>
              <button type="button" className="primary" onClick={start}>确认升级</button>
            </>
          }
        >
          <p>
            从 {orUnknown(info.currentVersion)} 升级到 {orUnknown(info.availableVersion)}，保留资源和数据。
          </p>
          <div className="notice">
            <p className="notice-title">兼容性</p>
            <p>签名与迁移历史已校验；失败不会改云端。</p>
          </div>
          {missing.length > 0 && <MissingKeys names={missing} />}
        </Dialog>
      )}
    </section>
  );
}

function ClientCard() {
  const [checking, setChecking] = useState(false);
  const [opened, setOpened] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const check = async () => {
    setChecking(true);
    setError(null);
    setOpened(false);
    try {
      await service.CheckClientUpdates();
      setOpened(true);
    } catch (err) {
      setError(err);
    } finally {
      setChecking(false);
    }
  };
  return (
    <section className="card updates-card" aria-label="桌面客户端">
      <header className="card-header">
        <h2>桌面客户端</h2>
        <span className="badge">v{CLIENT_VERSION}</span>
      </header>
      <p className="muted">每 6 小时自动检查，确认后才安装。</p>
      <div className="card-actions">
        <button type="button" onClick={() => void check()} disabled={checking}>检查更新</button>
      </div>
      {opened && <p>已开始检查，结果会在弹出的窗口中显示。</p>}
      <ErrorBox error={error} onRetry={() => void check()} retryLabel="重试" busy={checking} />
    </section>
  );
}

export default function UpdatesScreen() {
  const [reload, setReload] = useState(0);
  return (
    <div className="screen updates-screen">
      <ScreenHeader title="更新">
        <button type="button" className="quiet" onClick={() => setReload((n) => n + 1)}>刷新</button>
      </ScreenHeader>
      <div className="updates-grid">
        <CloudCard reload={reload} />
        <ClientCard />
      </div>
    </div>
  );
}
