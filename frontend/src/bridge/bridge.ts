// The page's side of the bridge that the window shell (or the test bridge host) places in the
// page's global scope as `window.plumtideBridge`:
//   call(name, args)   -> Promise of the JSON result; rejects with the error text (an Error whose
//                         message is the text, optionally carrying the operation's page record
//                         as `record`)
//   on(event, handler) -> unsubscribe function
//   once(event, handler) -> unsubscribe function
// The object is looked up at every use, so a bridge defined after this module loaded still works.

import { takeEarlyCall } from "./early";

export const BRIDGE_NAME = "plumtideBridge";

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  call(name: string, args: unknown[]): Promise<unknown>;
  on(event: string, handler: EventHandler): () => void;
  once(event: string, handler: EventHandler): () => void;
}

declare global {
  interface Window {
    plumtideBridge?: Bridge;
  }
}

// A failed call: `message` is the service's error text exactly; `record` is the page record the
// operation returned together with its error (for example a ResultDTO in state "unknown").
export class CallError extends Error {
  readonly record?: unknown;
  constructor(message: string, record?: unknown) {
    super(message);
    this.name = "CallError";
    if (record !== undefined && record !== null) this.record = record;
  }
}

export const MISSING_BRIDGE_TEXT = "SERVICE_UNAVAILABLE: 应用服务未完成初始化";

function currentBridge(): Bridge | undefined {
  const candidate = (globalThis as { plumtideBridge?: unknown }).plumtideBridge;
  if (candidate && typeof (candidate as Bridge).call === "function") return candidate as Bridge;
  return undefined;
}

// Turns whatever the bridge rejected with into a CallError carrying its text and record.
export function toCallError(reason: unknown): CallError {
  if (reason instanceof CallError) return reason;
  if (typeof reason === "string") return new CallError(reason);
  if (reason && typeof reason === "object") {
    const r = reason as { message?: unknown; record?: unknown };
    const text = typeof r.message === "string" ? r.message : "";
    return new CallError(text, r.record);
  }
  return new CallError("");
}

// Calls "Service.<operation>" with positional arguments (or takes the answer of the same call
// that the page's start script already made).
export async function callService<T>(operation: string, ...args: unknown[]): Promise<T> {
  const early = takeEarlyCall(operation, args);
  const bridge = early ? undefined : currentBridge();
  if (!early && !bridge) throw new CallError(MISSING_BRIDGE_TEXT);
  try {
    const result = await (early ?? bridge!.call(`Service.${operation}`, args));
    return result as T;
  } catch (reason) {
    throw toCallError(reason);
  }
}

// Subscribes to a named event; without a bridge nothing ever arrives.
export function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = currentBridge();
  if (!bridge || typeof bridge.on !== "function") return () => {};
  const off = bridge.on(event, (payload) => handler(payload as T));
  return typeof off === "function" ? off : () => {};
}
