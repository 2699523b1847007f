// A WeChat QR login as the entries page follows it: starts it, follows its "login-status" events
// (also those that arrive before StartWeChatLogin answers, and the publish's final event after
// the phone confirmed, whether the dialog is still open or not), and resumes a publish that did
// not finish. It lives with the page, not the dialog: closing the dialog after the phone
// confirmed leaves the publish running and its outcome still reaches the page.
import { useCallback, useEffect, useRef, useState } from "react";
import { onLoginStatus, service } from "../../bridge/service";
import type { LoginStatusDTO } from "../../bridge/types";
import { shortText } from "../../lib/errors";
import { stateLabel } from "../../lib/labels";
import { useResume } from "../../ui/useResume";

export type QRState =
  | "idle" | "wait" | "scaned" | "confirmed" | "published" | "publish_failed" | "expired" | "cancelled" | "error";

export interface PublishFailure {
  code: string;
  message: string;
  operationId: string;
}

export interface WeChatLogin {
  state: QRState;
  qr: string;
  message: string;
  failure: unknown;
  publishFailure: PublishFailure | null;
  resuming: boolean;
  resumeError: unknown;
  start(): Promise<void>;
  // The dialog closed: a login that has not reached the phone's confirmation is cancelled.
  close(): void;
  resume(): Promise<void>;
}

const PUBLISHED_TEXT = "已发布，等待云端启动。";

// States of a login that is still running: the dialog follows it instead of starting another. After
// "expired" the service fetches the next code itself (its last expiry ends with "error").
const RUNNING: ReadonlySet<QRState> = new Set(["wait", "scaned", "expired", "confirmed"]);

// `onPublished` runs when the credentials were published (from the event or after resuming).
export function useWeChatLogin(onPublished: () => void): WeChatLogin {
  const [state, setState] = useState<QRState>("idle");
  const [qr, setQr] = useState("");
  const [message, setMessage] = useState("");
  const [failure, setFailure] = useState<unknown>(null);
  const [publishFailure, setPublishFailure] = useState<PublishFailure | null>(null);
  // What the event handler reads: refs, so events between renders see the latest values.
  const loginId = useRef<string | null>(null);
  const starting = useRef(false);
  const confirmed = useRef(false);
  const stateRef = useRef<QRState>("idle");
  stateRef.current = state;
  const published = useRef(onPublished);
  published.current = onPublished;

  const showPublished = useCallback(() => {
    setState("published");
    setMessage(PUBLISHED_TEXT);
    setPublishFailure(null);
    published.current();
  }, []);

  const { resume: resumeCall, resuming, resumeError, setResumeError } = useResume(publishFailure?.operationId, {
    resumed(result) {
      if (result.state === "published") {
        showPublished();
        return;
      }
      setMessage(`继续后状态：${result.state ? stateLabel(result.state) : "未知"}。`);
      if (result.operationId) setPublishFailure((f) => f && { ...f, operationId: result.operationId });
    },
    failed: () => setMessage(""),
  });

  // A cancel on its way: it answers once the service has ended that login.
  const cancelling = useRef<Promise<unknown> | null>(null);
  // The running login, cancelled unless the phone confirmed it (its publish then runs on).
  const cancelRunning = useCallback(() => {
    const id = loginId.current;
    if (id !== null && !confirmed.current && stateRef.current !== "published") {
      const cancel: Promise<unknown> = service.CancelWeChatLogin(id).catch(() => {});
      cancelling.current = cancel;
      void cancel.then(() => {
        if (cancelling.current === cancel) cancelling.current = null;
      });
    }
    if (!confirmed.current) loginId.current = null;
  }, []);

  const start = useCallback(async () => {
    // A login the page started is still running: the dialog shows it as it is.
    if (starting.current || (loginId.current !== null && RUNNING.has(stateRef.current))) return;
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
      // A login just cancelled is first let end, so the service accepts the new one.
      if (cancelling.current) await cancelling.current;
      const id = await service.StartWeChatLogin();
      if (loginId.current === null) loginId.current = id;
    } catch (err) {
      setState("error");
      setFailure(err);
    } finally {
      starting.current = false;
    }
  }, [setResumeError]);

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
          showPublished();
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
    return () => {
      off();
      // Leaving the page ends a login that has not reached the confirmation.
      cancelRunning();
    };
  }, [cancelRunning, showPublished]);

  const close = useCallback(() => {
    cancelRunning();
    if (!confirmed.current) setState("idle");
  }, [cancelRunning]);

  const resume = async () => {
    if (!publishFailure) return;
    setMessage("正在核实远端发布状态…");
    await resumeCall();
  };

  return { state, qr, message, failure, publishFailure, resuming, resumeError, start, close, resume };
}
