// The updates page: the release state of the bot in the cloud with its upgrade, and the desktop
// client's own update check. It lives in a script of its own, loaded the first time it opens.
import { useCallback, useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { failedResult } from "../../bridge/results";
import { service } from "../../bridge/service";
import type { ResultDTO, UpgradeDTO } from "../../bridge/types";
import { useFrame } from "../../frame/context";
import { invalidate } from "../../frame/queries";
import { shortText } from "../../lib/errors";
import { Dialog } from "../../ui/Dialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { ResultCard } from "../../ui/ResultCard";
import { useResume } from "../../ui/useResume";
import { ScreenHeader } from "../../ui/ScreenHeader";
import { CLIENT_VERSION } from "./version";
import "./updates.css";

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

function CloudCard({ reload }: { reload: number }) {
  const qc = useQueryClient();
  const frame = useFrame();
  const [info, setInfo] = useState<UpgradeDTO | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  const [asking, setAsking] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<ResultDTO | null>(null);
  const [error, setError] = useState<unknown>(null);

  const read = useCallback(async () => {
    setReadError(null);
    try {
      setInfo(await service.UpgradeAvailable());
    } catch (err) {
      setReadError(err);
    }
  }, []);
  useEffect(() => {
    void read();
  }, [read, reload]);

  const { resume, resuming, resumeError, setResumeError } = useResume(result?.operationId, {
    resumed: setResult,
    failed(err) {
      const record = failedResult(err);
      if (record) setResult(record);
    },
    settled() {
      void invalidate.configurationAndStatus(qc);
      void read();
    },
  });

  const upgrade = async () => {
    setAsking(false);
    setRunning(true);
    setError(null);
    setResumeError(null);
    try {
      setResult(await service.Upgrade());
    } catch (err) {
      setError(err);
      setResult(failedResult(err));
    } finally {
      setRunning(false);
      void invalidate.configurationAndStatus(qc);
      void read();
    }
  };

  const missing = info?.modelKeysMissing ?? [];
  const canResume = result && (result.state === "unknown" || result.state === "needs_input");
  return (
    <section className="card updates-card" aria-label="云端服务">
      <header className="card-header">
        <h2>云端服务</h2>
        {info && <span className={`badge${info.available ? " current" : ""}`}>{badgeOf(info)}</span>}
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
          disabled={!info?.available || running}
        >
          {running ? "正在升级…" : "升级"}
        </button>
      </div>
      <ErrorBox error={readError} onRetry={() => void read()} />
      {result && (
        <ResultCard
          result={result}
          title="升级结果"
          onResume={canResume && !resumeError ? () => void resume() : undefined}
          resuming={resuming}
          error={resumeError}
          onRetry={() => void resume()}
        />
      )}
      <ErrorBox error={error} onRetry={() => void upgrade()} retryLabel="重新升级" busy={running} />
      {asking && info && (
        <Dialog
          title="升级前确认"
          onCancel={() => setAsking(false)}
          actions={
            <>
              <button type="button" onClick={() => setAsking(false)}>取消</button>
              <button type="button" className="primary" onClick={() => void upgrade()}>确认升级</button>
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
