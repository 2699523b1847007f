// The diagnostics page: the status items, the redacted diagnostics export, and a one-off test of
// a model provider's key from this machine.
import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { onDownloadFinished, service } from "../../bridge/service";
import type { StatusItemDTO } from "../../bridge/types";
import { useUnsavedEdits } from "../../data/context";
import { useStatusData } from "../../data/liveData";
import { queries } from "../../data/queries";
import { Dialog } from "../../ui/Dialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { FreshnessLine, freshnessOf } from "../../ui/FreshnessLine";
import { DEFAULT_MODEL_REF, ModelPicker, parseModelRef, pickerProviders } from "../../ui/ModelPicker";
import { ScreenHeader } from "../../ui/ScreenHeader";
import { StatusRow } from "../../ui/StatusRow";
import { useCall } from "../../ui/useCall";
import { byteLength, diagnosticsFileName, saveText } from "./download";
import "../overview/overview.css";

// The export's save: the report, once it came, is handed to the window shell's save, whose answer
// ("download-finished") says whether a file was written.
type Export =
  | { state: "idle" }
  | { state: "saving"; bytes: number }
  | { state: "done"; bytes: number; name: string }
  | { state: "cancelled" }
  | { state: "failed"; error: unknown };

export default function DiagnosticsScreen() {
  const status = useStatusData();
  const catalog = useQuery(queries.modelCatalog);
  const [exported, setExported] = useState<Export>({ state: "idle" });

  useEffect(
    () =>
      onDownloadFinished((event) =>
        setExported((current) => {
          if (current.state !== "saving") return current;
          if (event.outcome === "saved") return { state: "done", bytes: current.bytes, name: event.name };
          if (event.outcome === "cancelled") return { state: "cancelled" };
          return { state: "failed", error: `DOWNLOAD_FAILED: ${event.message ?? ""}` };
        }),
      ),
    [],
  );

  const report = useCall<string>({
    onSuccess(text) {
      setExported({ state: "saving", bytes: byteLength(text) });
      saveText(diagnosticsFileName(new Date()), text);
    },
  });
  const exportReport = () => {
    setExported({ state: "idle" });
    void report.run(service.ExportDiagnostics);
  };
  const exportFailure = report.error ?? (exported.state === "failed" ? exported.error : null);

  const items = status.data ?? [];
  return (
    <div className="screen diagnostics">
      <ScreenHeader title="诊断">
        <FreshnessLine {...freshnessOf(status)} />
        <button type="button" className="primary" onClick={exportReport} disabled={report.isPending}>
          导出诊断
        </button>
      </ScreenHeader>

      {exported.state === "saving" && <p className="muted" role="status">正在保存文件…</p>}
      {exported.state === "done" && (
        <div className="notice" role="status">
          <p className="notice-title">导出完成</p>
          <p>已导出（{exported.bytes}字节），敏感字段已脱敏。</p>
          {exported.name && <p className="muted small mono-line">文件：{exported.name}</p>}
        </div>
      )}
      {exported.state === "cancelled" && <p className="muted" role="status">已取消保存，没有写入文件。</p>}
      {exportFailure !== null && <ErrorBox error={exportFailure} onRetry={exportReport} retryLabel="重新导出" />}

      <section className="card">
        <h2 className="card-title">状态检查</h2>
        <p className="muted small">没有证据时显示「未知」。</p>
        {status.data === undefined && <ErrorBox error={status.error} onRetry={status.refresh} />}
        {items.length > 0 ? (
          <div className="status-list">
            {items.map((item) => <StatusRow key={item.kind} item={item} />)}
          </div>
        ) : (
          <p className="muted">{status.data === undefined && status.isFetching ? "正在加载…" : "暂无状态数据，不代表服务已停止。"}</p>
        )}
      </section>

      <ModelTest catalog={catalog.data} catalogError={catalog.error} onReload={() => void catalog.refetch()} />
    </div>
  );
}

interface ModelTestProps {
  catalog: Parameters<typeof pickerProviders>[0];
  catalogError: unknown;
  onReload(): void;
}

function ModelTest({ catalog, catalogError, onReload }: ModelTestProps) {
  const providers = pickerProviders(catalog);
  const [model, setModel] = useState(DEFAULT_MODEL_REF);
  const [key, setKey] = useState("");
  const [asking, setAsking] = useState(false);
  const probe = useCall<StatusItemDTO>();
  const busy = probe.isPending;
  const result = probe.data ?? null;
  const keyField = useRef<HTMLInputElement>(null);
  useUnsavedEdits(key !== "");

  const chosenProvider = providers.find((p) => p.id === parseModelRef(model)?.provider);
  const ask = () => {
    if (!key.trim()) {
      keyField.current?.focus();
      return;
    }
    setAsking(true);
  };
  const run = () => {
    setAsking(false);
    const typed = key;
    setKey("");
    const ref = parseModelRef(model);
    void probe.run(() => {
      if (!ref) throw new Error("MODELS_REQUIRED: 请选择要测试的模型。");
      return service.ProbeModel(ref.provider, ref.id, typed, "", "");
    });
  };

  return (
    <section className="card">
      <h2 className="card-title">模型连接测试</h2>
      <p className="muted small">用你输入的密钥直连供应商。</p>
      <ErrorBox error={catalog ? null : catalogError} onRetry={onReload} />
      <ModelPicker role="测试" value={model} onChange={setModel} providers={providers} disabled={busy} />
      {chosenProvider?.keyless && <p className="muted small">Workers AI 由已登录的 Cloudflare 账号提供，云端服务不需要密钥；这里的本机测试要填一个 Cloudflare API 令牌。</p>}
      <label className="key-field">
        <span>API 密钥</span>
        <input
          ref={keyField}
          type="password"
          autoComplete="off"
          placeholder="已有密钥不可读，需重新输入"
          value={key}
          onChange={(event) => setKey(event.target.value)}
          disabled={busy}
        />
      </label>
      <div className="card-actions">
        <button type="button" className="primary" onClick={ask} disabled={busy || !key.trim()}>
          {busy ? "正在测试…" : "测试模型连接"}
        </button>
      </div>
      {result && (
        <div className="probe-result">
          <div className="card-header">
            <h3 className="card-title">测试结果</h3>
            <span className="badge subtle">本机测试</span>
          </div>
          <StatusRow item={result} />
        </div>
      )}
      <ErrorBox error={probe.error} onRetry={ask} retryLabel="重新测试" busy={busy} />
      {asking && (
        <Dialog
          title="运行模型连接测试？"
          onCancel={() => setAsking(false)}
          actions={
            <>
              <button type="button" onClick={() => setAsking(false)}>取消</button>
              <button type="button" className="primary" onClick={run}>确认并测试</button>
            </>
          }
        >
          <p>会真实调用一次模型，可能产生费用；密钥不写入云端。</p>
        </Dialog>
      )}
    </section>
  );
}
