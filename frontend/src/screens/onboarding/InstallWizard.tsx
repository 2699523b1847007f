// Installing a new deployment of the bot into the connected account: role models, the first
// entry channel, the resource names, a name check against the account's Workers, then Install
// with its progress and the result card (continued with ResumeOperation while open).
import { useEffect, useMemo, useRef, useState } from "react";
import { failedResult } from "../../bridge/results";
import { service } from "../../bridge/service";
import type { OperationDTO, ResultDTO } from "../../bridge/types";
import { errorCode } from "../../lib/errors";
import { QUOTA_NOTICE } from "../../lib/labels";
import { ErrorBox } from "../../ui/ErrorBox";
import { ModelPicker, pickerProviders } from "../../ui/ModelPicker";
import { ResultCard } from "../../ui/ResultCard";
import { useResume } from "../../ui/useResume";
import { useUnsavedEdits } from "../../data/context";
import { BackButton } from "./BackDialog";
import { Field } from "./Field";
import {
  MODELS_REQUIRED, blankName, defaultInstallForm, installInput, installUnsaved, nameProblem, nameTaken, progressText,
  type Channel, type InstallForm,
} from "./installForm";
import { useModelCatalog } from "./useModelCatalog";

export interface InstallWizardProps {
  onBack(): void;
  // Enters the management frame, on the given page or the start page.
  enterFrame(page?: "models"): void;
  // The frame's quiet boot, after a failed call.
  boot(): Promise<void>;
  pending: readonly OperationDTO[];
  // The form to start from (one an expired sign-in closed), and each change of it until a
  // result arrives (then null).
  initialForm?: InstallForm | null;
  onFormChange?(form: InstallForm | null): void;
}

type NameField = "workerName" | "bucketName";
const NO_RETRY = new Set(["OPERATION_IN_PROGRESS", "INSTALL_CONFLICT"]);
const RESUMABLE = new Set(["unknown", "needs_input"]);

export function InstallWizard({ onBack, enterFrame, boot, pending, initialForm, onFormChange }: InstallWizardProps) {
  const models = useModelCatalog();
  const providers = useMemo(() => pickerProviders(models.catalog), [models.catalog]);
  const [form, setForm] = useState<InstallForm>(() => initialForm ?? defaultInstallForm());
  const [resourcesOpen, setResourcesOpen] = useState(false);
  const [fieldError, setFieldError] = useState<{ field: NameField | null; text: string } | null>(null);
  const [running, setRunning] = useState<"checking" | "installing" | null>(null);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<ResultDTO | null>(null);
  const { resume, resuming, resumeError } = useResume(result?.operationId, {
    resumed(answer) {
      setResult(answer);
      setError(null);
    },
    failed(failure) {
      const record = failedResult(failure);
      if (record) setResult(record);
      void boot();
    },
  });
  const fields = { workerName: useRef<HTMLInputElement>(null), bucketName: useRef<HTMLInputElement>(null) };
  // Told while no result has arrived, so that a sign-in that expires meanwhile loses nothing.
  useEffect(() => onFormChange?.(result === null ? form : null), [form, result]);

  const set = <K extends keyof InstallForm>(key: K, value: InstallForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const unsaved = result === null && installUnsaved(form);
  useUnsavedEdits(unsaved);
  const usesWorkersAi = [form.butler, form.task].some((ref) => ref.startsWith("workers-ai/"));

  // The fold opens with the next render; the field is focused once that render is on screen.
  const [focusRequest, setFocusRequest] = useState<{ field: NameField } | null>(null);
  useEffect(() => {
    if (focusRequest) fields[focusRequest.field].current?.focus();
  }, [focusRequest]);
  const focusField = (field: NameField) => {
    setResourcesOpen(true);
    setFocusRequest({ field });
  };

  const submit = async () => {
    setError(null);
    setFieldError(null);
    const blank = blankName(form);
    if (blank) {
      setFieldError({ field: null, text: "请填写服务名称和存储桶名称。" });
      focusField(blank);
      return;
    }
    const badName = (["workerName", "bucketName"] as const).find((field) => nameProblem(field, form[field]) !== null);
    if (badName) {
      focusField(badName);
      return;
    }
    setRunning("checking");
    setProgress(8);
    try {
      const workers = (await service.ListWorkers()) ?? [];
      if (nameTaken(workers, form.workerName.trim(), pending)) {
        setFieldError({ field: "workerName", text: "名称已被占用，请换一个。" });
        focusField("workerName");
        return;
      }
      const input = installInput(form);
      if (!input) {
        setError(MODELS_REQUIRED);
        return;
      }
      setRunning("installing");
      setProgress(25);
      const answer = await service.Install(input);
      setProgress(100);
      setResult(answer);
    } catch (failure) {
      // A refusal before anything was created (no operation) leaves the form as it was.
      const record = failedResult(failure);
      if (record?.operationId) setResult(record);
      setError(failure);
      const code = errorCode(failure);
      if (code === "NAME_TAKEN") focusField("workerName");
      if (code === "BUCKET_TAKEN") focusField("bucketName");
      void boot();
    } finally {
      setRunning(null);
    }
  };

  const published = result?.state === "published";
  const canSubmit = form.channel !== "" && running === null;
  const retry = error !== null && !NO_RETRY.has(errorCode(error)) ? submit : undefined;

  return (
    <section className="flow install-wizard">
      <header className="flow-header">
        {/* After a successful install the only way on is into the frame. */}
        {!published && <BackButton label="上一步" unsaved={unsaved} onBack={onBack} disabled={running !== null || resuming} />}
        <h1>{published ? "服务已部署，接下来设置消息入口" : "部署新服务"}</h1>
      </header>

      {result ? (
        <ResultCard
          result={result}
          title={published ? "服务已部署" : "部署未完成"}
          onResume={!published && RESUMABLE.has(result.state) ? resume : undefined}
          onAbandoned={(answer) => {
            setResult(answer);
            void boot();
          }}
          resuming={resuming}
          error={resumeError ?? error}
        >
          {published && (
            <div className="card-actions">
              <button type="button" className="primary" onClick={() => enterFrame("models")}>设置模型</button>
              <button type="button" onClick={() => enterFrame()}>进入管理首页</button>
            </div>
          )}
        </ResultCard>
      ) : (
        <>
          <section className="card form-section" aria-labelledby="install-models">
            <h2 id="install-models">角色模型</h2>
            <ErrorBox error={models.error} onRetry={models.reload} retryLabel="重新读取模型目录" busy={models.loading} />
            <div className="field">
              <span className="field-label">管家模型</span>
              <ModelPicker role="管家" value={form.butler} onChange={(v) => set("butler", v)} providers={providers} disabled={running !== null} />
            </div>
            <div className="field">
              <span className="field-label">任务模型</span>
              <ModelPicker role="任务" value={form.task} onChange={(v) => set("task", v)} providers={providers} disabled={running !== null} />
            </div>
            {usesWorkersAi && (
              <details className="fold">
                <summary>模型额度与费用</summary>
                <p className="muted small">{QUOTA_NOTICE}</p>
              </details>
            )}
          </section>

          <section className="card form-section" aria-labelledby="install-channel">
            <h2 id="install-channel">初始消息入口</h2>
            <p className="muted">选择一个入口，部署后完成连接；故障时需手动切换。</p>
            <div className="segmented-choice" role="radiogroup" aria-labelledby="install-channel">
              {(
                [
                  ["telegram", "Telegram"],
                  ["wechat", "微信"],
                ] as [Channel, string][]
              ).map(([value, label]) => (
                <label key={value} className="choice">
                  <input
                    type="radio"
                    name="install-channel"
                    value={value}
                    checked={form.channel === value}
                    onChange={() => set("channel", value)}
                    disabled={running !== null}
                  />
                  <span>{label}</span>
                </label>
              ))}
            </div>
            {form.channel === "telegram" && (
              <Field
                label="允许使用的 Telegram 用户 ID"
                inputMode="numeric"
                placeholder="例如 123456789"
                hint="留空时不响应 Telegram 消息；部署后还需配置 Bot 令牌。"
                value={form.owners}
                onChange={(e) => set("owners", e.target.value)}
                disabled={running !== null}
              />
            )}
            {form.channel === "wechat" && <p className="muted">部署后扫码连接微信。</p>}
          </section>

          <details className="card fold resources" open={resourcesOpen} onToggle={(e) => setResourcesOpen(e.currentTarget.open)}>
            <summary>资源设置</summary>
            <div className="form-section">
              {(
                [
                  ["workerName", "服务名称"],
                  ["bucketName", "R2 存储桶名称"],
                ] as [NameField, string][]
              ).map(([field, label]) => (
                <Field
                  key={field}
                  ref={fields[field]}
                  label={label}
                  value={form[field]}
                  onChange={(e) => set(field, e.target.value)}
                  error={nameProblem(field, form[field]) ?? (fieldError?.field === field ? fieldError.text : null)}
                  disabled={running !== null}
                />
              ))}
              {fieldError && fieldError.field === null && <p className="field-error">{fieldError.text}</p>}
            </div>
          </details>

          {running !== null && (
            <div className="progress" role="status">
              <div className="progress-bar" role="progressbar" aria-label="部署进度" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
                <span style={{ width: `${progress}%` }} />
              </div>
              <span className="muted small">{progressText(progress)}</span>
            </div>
          )}
          <ErrorBox error={error} onRetry={retry} retryLabel="重新检查并部署" busy={running !== null} />

          <footer className="flow-footer">
            <div className="muted small">
              <p className="connected-line">
                <span className="status-dot" aria-hidden="true" />
                Cloudflare 已连接
              </p>
              <p>将创建 Worker 和 R2 存储桶，费用按用量计。</p>
            </div>
            <button type="button" className="primary" onClick={submit} disabled={!canSubmit}>
              {running === "checking" ? "正在检查…" : running === "installing" ? "正在部署…" : "检查并部署"}
            </button>
          </footer>
        </>
      )}
    </section>
  );
}
