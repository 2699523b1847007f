// The calls that the page's inline start script (index.html) made before this code loaded, as
// `window.plumtideEarlyCalls` ({ operation: promise of its answer }). Each answer is taken once,
// by the first call of that operation without arguments; every later call goes to the bridge.

declare global {
  interface Window {
    plumtideEarlyCalls?: Record<string, Promise<unknown> | undefined>;
  }
}

export function takeEarlyCall(operation: string, args: readonly unknown[]): Promise<unknown> | undefined {
  if (args.length !== 0) return undefined;
  const calls = typeof window === "undefined" ? undefined : window.plumtideEarlyCalls;
  if (!calls || !Object.hasOwn(calls, operation)) return undefined;
  const answer = calls[operation];
  delete calls[operation];
  return answer && typeof answer.then === "function" ? answer : undefined;
}
