// The WeChat QR-code dialog: starts a login, follows its "login-status" events (also those that
// arrive before StartWeChatLogin answers), draws the QR code and offers to resume a publish that
// did not finish.
import { useCallback, useEffect, useRef, useState } from "react";
import QRCode from "qrcode";
import { onLoginStatus, service } from "../../bridge/service";
import type { LoginStatusDTO } from "../../bridge/types";
import { shortText } from "../../lib/errors";
import { stateLabel } from "../../lib/labels";
import { Dialog } from "../../ui/Dialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { Icon } from "../../ui/Icon";

export type QRState =
  | "idle" | "wait" | "scaned" | "confirmed" | "published" | "publish_failed" | "expired" | "cancelled" | "error";

interface PublishFailure {
  code: string;
  message: string;
  operationId: string;
}

const TEXTS: Partial<Record<QRState, [string, string]>> = {
  scaned: ["请在手机上确认", "已扫码，请在手机上确认。"],
  confirmed: ["正在发布密钥", "确认成功，正在发布密钥。"],
  published: ["已连接", "已发布，等待云端启动。"],
  publish_failed: ["发布失败", "发布没完成，可以继续。"],
  expired: ["二维码已过期", "二维码过期，请重新扫码。"],
  cancelled: ["登录已取消", "已取消。"],
  error: ["登录失败", "登录失败，请重试。"],
};
const DEFAULT_TEXT: [string, string] = ["连接微信", "用主人微信扫描下方二维码。"];

const STEPS = ["显示二维码", "手机扫码", "手机确认", "保存并发布密钥", "等待云端启动", "真实消息验证"];
const DONE_STEPS: Partial<Record<QRState, number>> = { scaned: 2, confirmed: 3, publish_failed: 3, published: 4 };
const NO_IMAGE = new Set<QRState>(["expired", "cancelled", "error", "published", "publish_failed"]);

export function QRImage({ content }: { content: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toString(content, { type: "svg", margin: 2, width: 188 })
      .then((svg) => live && setSrc(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`))
      .catch(() => live && setSrc(null));
    return () => {
      live = false;
    };
  }, [content]);
  return src ? (
    <img className="qr-image" src={src} width={188} height={188} alt="微信登录二维码" role="img" aria-label="微信登录二维码" />
  ) : (
    <div className="qr-image" aria-hidden="true" />
  );
}

export interface WeChatDialogProps {
  onClose(): void;
  // Runs when the credentials were published (from the event or after resuming).
  onPublished(): void;
  onCheckStatus(): void;
}

export function WeChatDialog({ onClose, onPublished, onCheckStatus }: WeChatDialogProps) {
  const [state, setState] = useState<QRState>("idle");
  const [qr, setQr] = useState("");
  const [message, setMessage] = useState("");
  const [failure, setFailure] = useState<unknown>(null);
  const [publishFailure, setPublishFailure] = useState<PublishFailure | null>(null);
  const [resuming, setResuming] = useState(false);
  const [resumeError, setResumeError] = useState<unknown>(null);
  // What the event handler reads: refs, so events between renders see the latest values.
  const loginId = useRef<string | null>(null);
  const starting = useRef(false);
  const confirmed = useRef(false);
  const started = useRef(false);
  const stateRef = useRef<QRState>("idle");
  stateRef.current = state;
  const published = useRef(onPublished);
  published.current = onPublished;

  const start = useCallback(async () => {
    setState("wait");
    setQr("");
    setMessage("正在创建二维码…");
    setFailure(null);
    setPublishFailure(null);
    setResumeError(null);
    loginId.current = null;
    confirmed.current = false;
    starting.current = true;
    try {
      const id = await service.StartWeChatLogin();
      if (loginId.current === null) loginId.current = id;
    } catch (err) {
      setState("error");
      setFailure(err);
    } finally {
      starting.current = false;
    }
  }, []);

  useEffect(() => {
    const off = onLoginStatus((event: LoginStatusDTO) => {
      if (starting.current && loginId.current === null) loginId.current = event.operationId;
      if (loginId.current === null) return;
      const finalOfPublish = event.state === "published" || event.state === "publish_failed";
      if (event.operationId !== loginId.current && !(confirmed.current && finalOfPublish)) return;
      setMessage(event.message ?? "");
      if (event.qrContent) setQr(event.qrContent);
      switch (event.state) {
        case "wait":
        case "scaned":
        case "expired":
        case "cancelled":
          setState(event.state);
          break;
        case "confirmed":
          confirmed.current = true;
          setState("confirmed");
          break;
        case "published":
          setState("published");
          setMessage("已发布，等待云端启动。");
          published.current();
          break;
        case "publish_failed":
          setState("publish_failed");
          setPublishFailure({
            code: event.code ?? "",
            message: event.message || "凭据发布失败，可在恢复操作中继续。",
            operationId: event.operationId,
          });
          break;
        case "error":
          setState("error");
          setFailure(event.code ? `${event.code}: ${shortText(event.code)}` : event.message || "扫码登录失败，请重试。");
          break;
      }
    });
    // Once per dialog, also when a development build runs this effect twice.
    if (!started.current) {
      started.current = true;
      void start();
    }
    return () => {
      off();
      // Leaving the page (or closing) ends a login that has not published.
      if (stateRef.current !== "published" && loginId.current) {
        service.CancelWeChatLogin(loginId.current).catch(() => {});
      }
    };
  }, [start]);

  const resume = async () => {
    if (!publishFailure) return;
    setResuming(true);
    setResumeError(null);
    setMessage("正在核实远端发布状态…");
    try {
      const result = await service.ResumeOperation(publishFailure.operationId);
      if (result.state === "published") {
        setState("published");
        setMessage("已发布，等待云端启动。");
        setPublishFailure(null);
        onPublished();
      } else {
        setMessage(`继续后状态：${result.state ? stateLabel(result.state) : "未知"}。`);
        if (result.operationId) setPublishFailure({ ...publishFailure, operationId: result.operationId });
      }
    } catch (err) {
      setResumeError(err);
      setMessage("");
    } finally {
      setResuming(false);
    }
  };

  const [title, text] = TEXTS[state] ?? DEFAULT_TEXT;
  const done = DONE_STEPS[state] ?? 0;
  const showImage = qr !== "" && !NO_IMAGE.has(state);
  const again = state === "expired" || state === "cancelled" || state === "error";
  const publishError = publishFailure
    ? publishFailure.code
      ? `${publishFailure.code}: ${publishFailure.message}`
      : publishFailure.message
    : null;
  return (
    <Dialog
      title={title}
      onCancel={onClose}
      actions={
        <>
          {again && <button type="button" className="primary" onClick={() => void start()}>重新扫码</button>}
          {state === "published" && <button type="button" onClick={onCheckStatus}>检查状态</button>}
          <button type="button" onClick={onClose}>关闭</button>
        </>
      }
    >
      <p>{text}</p>
      <div className="qr-box">
        {showImage ? (
          <QRImage content={qr} />
        ) : (state === "wait" || state === "idle") ? (
          <div className="qr-image qr-spinner" role="status">
            <span className="spinner" aria-hidden="true" />
            <span>正在创建二维码…</span>
          </div>
        ) : null}
      </div>
      {message && <p className="qr-message" aria-live="polite">{message}</p>}
      <ol className="qr-steps">
        {STEPS.map((label, i) => {
          const kind = i < done ? "done" : state === "publish_failed" && i === 3 ? "failed" : "neutral";
          return (
            <li key={label} className={`qr-step qr-step-${kind}`} data-state={kind === "neutral" ? "planned" : kind}>
              <Icon name={kind} className="step-icon" />
              <span>{label}</span>
            </li>
          );
        })}
      </ol>
      {state === "published" && (
        <div className="notice">
          <p className="notice-title">发送一条真实消息</p>
          <p>收到回复即验证通过。</p>
        </div>
      )}
      <p className="muted small">二维码过期会自动换，最多 3 张。</p>
      {state === "error" && <ErrorBox error={failure} />}
      {publishError && !resumeError && (
        <ErrorBox error={publishError} onRetry={() => void resume()} retryLabel="继续" busy={resuming} />
      )}
      {resumeError != null && <ErrorBox error={resumeError} onRetry={() => void resume()} retryLabel="继续" busy={resuming} />}
    </Dialog>
  );
}
