// Operation results that arrive with a failure: a rejected call may carry the operation's
// ResultDTO (state "unknown", "needs_input", "failed"), which the page shows like an answer.
import { CallError } from "./bridge";
import type { ResultDTO, StepDTO } from "./types";

export function failedResult(failure: unknown): ResultDTO | null {
  if (!(failure instanceof CallError) || !failure.record || typeof failure.record !== "object") return null;
  const record = failure.record as Partial<ResultDTO>;
  if (typeof record.operationId !== "string" || typeof record.state !== "string") return null;
  return record as ResultDTO;
}

// An operation left in a state that only resuming may settle: a second attempt could publish
// twice, so the screens offer "继续" and nothing else for it.
export function awaitsResume(result: ResultDTO | null | undefined): boolean {
  return UNCERTAIN_STATES.has(result?.state ?? "");
}

export const UNCERTAIN_STATES: ReadonlySet<string> = new Set(["unknown", "needs_input", "partial"]);

// The steps a failed preview carries: what was checked up to the failure.
export function failedSteps(failure: unknown): StepDTO[] | null {
  if (!(failure instanceof CallError) || !Array.isArray(failure.record)) return null;
  return (failure.record as unknown[]).filter(
    (step): step is StepDTO => !!step && typeof step === "object" && typeof (step as StepDTO).id === "string",
  );
}
