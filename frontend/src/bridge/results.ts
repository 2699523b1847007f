// Operation results that arrive with a failure: a rejected call may carry the operation's
// ResultDTO (state "unknown", "needs_input", "failed"), which the page shows like an answer.
import { CallError } from "./bridge";
import type { ResultDTO } from "./types";

export function failedResult(failure: unknown): ResultDTO | null {
  if (!(failure instanceof CallError) || !failure.record || typeof failure.record !== "object") return null;
  const record = failure.record as Partial<ResultDTO>;
  if (typeof record.operationId !== "string" || typeof record.state !== "string") return null;
  return record as ResultDTO;
}

// An operation left in a state that only resuming may settle: a second attempt could publish
// twice, so the screens offer "继续" and nothing else for it.
export function awaitsResume(result: ResultDTO | null | undefined): boolean {
  return result?.state === "unknown" || result?.state === "needs_input";
}
