// Continuing an unfinished operation from a screen that shows its result: resume() calls
// ResumeOperation for `operationId` (nothing without one), hands the answer to `resumed` or the
// failure to `failed` (after keeping it as resumeError), and runs `settled` either way.
// resumeOperation(id) does the same for an operation chosen at the time of the call.
import { useCallback } from "react";
import { service } from "../bridge/service";
import type { ResultDTO } from "../bridge/types";
import { useCall } from "./useCall";

export interface ResumeHandlers {
  resumed(answer: ResultDTO): void;
  failed?(failure: unknown): void;
  settled?(): void;
}

export function useResume(operationId: string | null | undefined, handlers: ResumeHandlers) {
  const call = useCall<ResultDTO>({
    onSuccess: (answer) => handlers.resumed(answer),
    onError: (failure) => handlers.failed?.(failure),
    onSettled: () => handlers.settled?.(),
  });
  const resumeOperation = async (id: string | null | undefined) => {
    if (id === null || id === undefined) return;
    await call.run(() => service.ResumeOperation(id));
  };
  const resume = () => resumeOperation(operationId);
  // Forgets the last failure (a new attempt of the operation itself is starting).
  const { reset } = call;
  const setResumeError = useCallback((_cleared: null) => reset(), [reset]);
  return { resume, resumeOperation, resuming: call.isPending, resumeError: call.error, setResumeError };
}
