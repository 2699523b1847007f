// Continuing an unfinished operation from a screen that shows its result: resume() calls
// ResumeOperation for `operationId` (nothing without one), hands the answer to `resumed` or the
// failure to `failed` (after keeping it as resumeError), and runs `settled` either way.
// resumeOperation(id) does the same for an operation chosen at the time of the call.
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
  const resumeOperation = async (id: string | null | undefined) => {
    if (id === null || id === undefined) return;
    setResuming(true);
    setResumeError(null);
    try {
      handlers.resumed(await service.ResumeOperation(id));
    } catch (failure) {
      setResumeError(failure);
      handlers.failed?.(failure);
    } finally {
      setResuming(false);
      handlers.settled?.();
    }
  };
  const resume = () => resumeOperation(operationId);
  return { resume, resumeOperation, resuming, resumeError, setResumeError };
}
