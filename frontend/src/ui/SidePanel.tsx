// The side panel of the ready frame: product mark and name, navigation, appearance, usage
// statistics, and the Cloudflare connection with sign-out.
import { useEffect, useRef, useState, type Ref } from "react";
import { service } from "../bridge/service";
import type { Theme } from "../bridge/types";
import { errorCode, shortText } from "../lib/errors";
import { Dialog } from "./Dialog";
import { ErrorBox } from "./ErrorBox";
import { useCall } from "./useCall";
import { PAGES, type PageId } from "../data/pages";

const THEMES: { id: Theme; label: string }[] = [
  { id: "system", label: "跟随系统" },
  { id: "light", label: "浅色" },
  { id: "dark", label: "深色" },
];

export interface SidePanelProps {
  productName: string;
  page: PageId | null;
  onNavigate(page: PageId): void;
  theme: Theme;
  onThemeShown(theme: Theme): void;
  dirty: boolean;
  boot(): Promise<void>;
  // Set while the panel is the narrow window's open drawer: it is then a modal dialog.
  onClose?: () => void;
  drawerRef?: Ref<HTMLElement>;
}

export function ProductMark() {
  return (
    <svg className="product-mark" viewBox="0 0 32 32" width="28" height="28" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="8" fill="currentColor" />
      <path d="M7 19c3-4 6-4 9 0s6 4 9 0" fill="none" stroke="var(--mark-ink)" strokeWidth="2.4" strokeLinecap="round" />
      <circle cx="16" cy="11" r="3" fill="var(--mark-ink)" />
    </svg>
  );
}

export function SidePanel(props: SidePanelProps) {
  const { productName, page, onNavigate, onClose, drawerRef } = props;
  const drawer = onClose !== undefined;
  return (
    <aside
      className="side-panel"
      id="side-panel"
      ref={drawerRef}
      role={drawer ? "dialog" : undefined}
      aria-modal={drawer ? true : undefined}
      aria-label={drawer ? "导航" : undefined}
    >
      <div className="brand">
        <ProductMark />
        <span className="brand-name">{productName}</span>
        {onClose && (
          <button type="button" className="quiet nav-close" onClick={onClose}>
            收起导航
          </button>
        )}
      </div>
      <nav className="nav" aria-label="主导航">
        <ul>
          {PAGES.map((entry) => (
            <li key={entry.id}>
              <button
                type="button"
                className={`nav-item${entry.id === page ? " current" : ""}`}
                aria-current={entry.id === page ? "page" : undefined}
                onClick={() => onNavigate(entry.id)}
              >
                {entry.label}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="side-settings">
        <AppearanceSetting theme={props.theme} onThemeShown={props.onThemeShown} />
        <TelemetrySetting />
        <ConnectionSetting dirty={props.dirty} boot={props.boot} />
      </div>
    </aside>
  );
}

function AppearanceSetting({ theme, onThemeShown }: { theme: Theme; onThemeShown(theme: Theme): void }) {
  const [note, setNote] = useState<string | null>(null);
  const latest = useRef(0);
  const choose = (next: Theme) => {
    if (next === theme) return;
    const previous = theme;
    const mine = ++latest.current;
    setNote(null);
    onThemeShown(next);
    service.SetTheme(next).catch((failure) => {
      if (mine !== latest.current) return;
      onThemeShown(previous);
      setNote(shortText(errorCode(failure)));
    });
  };
  return (
    <section className="setting" aria-labelledby="setting-theme">
      <h2 id="setting-theme" className="setting-title">主题</h2>
      <div className="segmented" role="group" aria-labelledby="setting-theme">
        {THEMES.map((option) => (
          <button
            key={option.id}
            type="button"
            aria-pressed={option.id === theme}
            className={option.id === theme ? "selected" : undefined}
            onClick={() => choose(option.id)}
          >
            {option.label}
          </button>
        ))}
      </div>
      {note && <p className="setting-note warning" role="status">{note}</p>}
    </section>
  );
}

function TelemetrySetting() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [explained, setExplained] = useState(false);
  const latest = useRef(0);
  useEffect(() => {
    let live = true;
    service.TelemetryEnabled().then(
      (value) => live && setEnabled(value === true),
      (failure) => live && setNote(shortText(errorCode(failure))),
    );
    return () => {
      live = false;
    };
  }, []);
  const toggle = () => {
    if (enabled === null) return;
    const previous = enabled;
    const mine = ++latest.current;
    setNote(null);
    setEnabled(!previous);
    service.SetTelemetryEnabled(!previous).catch((failure) => {
      if (mine !== latest.current) return;
      setEnabled(previous);
      setNote(shortText(errorCode(failure)));
    });
  };
  return (
    <section className="setting" aria-labelledby="setting-telemetry">
      <div className="setting-row">
        <h2 id="setting-telemetry" className="setting-title">匿名统计</h2>
        <button
          type="button"
          className={`switch${enabled ? " on" : ""}`}
          aria-pressed={enabled === true}
          aria-labelledby="setting-telemetry"
          disabled={enabled === null}
          onClick={toggle}
        >
          {enabled === null ? "…" : enabled ? "开" : "关"}
        </button>
        <button type="button" className="quiet" aria-expanded={explained} onClick={() => setExplained(!explained)}>
          详情
        </button>
      </div>
      {explained && (
        <p className="setting-note">只发送匿名设备号、版本、平台和功能使用次数，不包含任何内容。关闭后立即停止上报。</p>
      )}
      {note && <p className="setting-note warning" role="status">{note}</p>}
    </section>
  );
}

export function ConnectionSetting({ dirty, boot }: { dirty: boolean; boot(): Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const disconnect = useCall<void>({
    onSuccess() {
      setAsking(false);
      void boot();
    },
    // A sign-out that failed part way may still have ended the sign-in.
    onError() {
      void service.CloudflareStatus().then(
        (status) => {
          if (status && status.state !== "connected") void boot();
        },
        () => undefined,
      );
    },
  });
  const busy = disconnect.isPending;
  const close = () => {
    if (busy) return;
    setAsking(false);
    disconnect.reset();
  };
  const confirm = () => void disconnect.run(service.DisconnectCloudflare);
  return (
    <section className="setting connection">
      <div className="setting-row">
        <span className="connection-name">
          <span className="status-dot" aria-hidden="true" />
          Cloudflare
        </span>
        <button type="button" className="quiet" onClick={() => setAsking(true)}>退出登录</button>
      </div>
      {asking && (
        <Dialog
          title="退出 Cloudflare 账号？"
          onCancel={close}
          actions={
            <>
              <button type="button" onClick={close} disabled={busy}>取消</button>
              <button type="button" className="danger" onClick={confirm} disabled={busy}>确认退出</button>
            </>
          }
        >
          <p>会清除本机授权；云端服务照常运行。重新登录后可继续管理。</p>
          {dirty && <p className="warning-text">未发布的修改会丢弃。</p>}
          <ErrorBox error={disconnect.error} />
        </Dialog>
      )}
    </section>
  );
}
