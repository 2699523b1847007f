// A bridge object standing in for the window shell in component tests: answers per operation,
// a log of the calls, and events pushed by name.
import type { Bridge, EventHandler } from "../bridge/bridge";

export type Answer = (...args: any[]) => unknown;

export interface FakeBridge extends Bridge {
  calls: { name: string; args: unknown[] }[];
  answers: Record<string, Answer>;
  emit(event: string, payload: unknown): void;
  count(operation: string): number;
}

export function installBridge(answers: Record<string, Answer>): FakeBridge {
  const handlers = new Map<string, Set<EventHandler>>();
  const bridge: FakeBridge = {
    calls: [],
    answers,
    async call(name, args) {
      bridge.calls.push({ name, args });
      const operation = name.replace(/^Service\./, "");
      const answer = bridge.answers[operation];
      if (!answer) throw new Error("SERVICE_UNAVAILABLE: 应用服务未完成初始化");
      return await answer(...args);
    },
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    once(event, handler) {
      const off = bridge.on(event, (payload) => {
        off();
        handler(payload);
      });
      return off;
    },
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    count(operation) {
      return bridge.calls.filter((c) => c.name === `Service.${operation}`).length;
    },
  };
  window.plumtideBridge = bridge;
  return bridge;
}

export function removeBridge() {
  delete window.plumtideBridge;
}

// A rejection as the bridge makes it: the error text, and the page record when there is one.
export function failure(text: string, record?: unknown): Error {
  const error = new Error(text) as Error & { record?: unknown };
  if (record !== undefined) error.record = record;
  return error;
}

export const connected = (targetName = "plumtide-bot", accountId = "a".repeat(32)) => ({
  connection: { state: "connected", accountId, accountName: "Ada" },
  targetSelected: true,
  targetMismatch: false,
  targetName,
  pending: [],
});

export const disconnected = () => ({
  connection: { state: "disconnected" },
  targetSelected: false,
  targetMismatch: false,
  targetName: "",
  pending: [],
});

// Answers every page of the ready frame needs to draw.
export function readyAnswers(overrides: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    Name: () => "PlumTide Bot",
    Theme: () => "system",
    TelemetryEnabled: () => true,
    BootState: () => connected(),
    ...overrides,
  };
}

// An answer that never comes: the call stays running for the rest of the test.
export const never = () => new Promise<never>(() => {});

// Two clicks as quick as a double click, with no answer in between.
export function clickTwice(element: HTMLElement, click: (e: HTMLElement) => void): void {
  click(element);
  click(element);
}
