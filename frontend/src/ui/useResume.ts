// Continuing an unfinished operation from a screen that shows its result: resume() calls
// ResumeOperation for `operationId` (nothing without one), hands the answer to `resumed` or the
// failure to `failed` (after keeping it as resumeError), and runs `settled` either way.
import { useState } from "react";
import { service } from "../bridge/service";
import type { ResultDTO } from "../bridge/types";

export interface ResumeHandlers {
  resumed(answer: ResultDTO): void;
  failed?(failure: unknown): void;
  settled?(): void;
}

export function useResume(operationId: string | null | undefined, handlers: ResumeHandlers) {
  const [resuming, setResuming] = useState(false);
  const [resumeError, setResumeError] = useState<unknown>(null);
  const resume = async () => {
    if (operationId === null || operationId === undefined) return;
    setResuming(true);
    setResumeError(null);
    try {
      handlers.resumed(await service.ResumeOperation(operationId));
    } catch (failure) {
      setResumeError(failure);
      handlers.failed?.(failure);
    } finally {
      setResuming(false);
      handlers.settled?.();
    }
  };
  return { resume, resuming, resumeError, setResumeError };
}
