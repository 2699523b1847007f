// The selected deployment's upgrade, held in the data cache above the updates page. The program
// is asked each time the page opens, so a page that was left, or reloaded, while an upgrade ran
// finds it again, and asked every second while one runs. The answer of an upgrade that ended
// stays shown, also after coming back, until the user closes it, the page checks again, or
// another upgrade starts; the answer the user closed is remembered for the window's session.
import { useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CallError, toCallError } from "../../bridge/bridge";
import { failedResult } from "../../bridge/results";
import { service } from "../../bridge/service";
import type { ResultDTO, UpgradeProgressDTO } from "../../bridge/types";
import { invalidate, keys } from "../../data/queries";

export const PROGRESS_INTERVAL = 1000;

const CLOSED_KEY = "plumtide.upgrade.closed";
let closedHere: string | null = null;  // where the window keeps no session storage

// An answer is known by its operation and state: a resume that moves the same operation on is
// a new answer.
const answerKey = (result: ResultDTO) => `${result.operationId} ${result.state}`;

function readClosed(): string | null {
  try {
    return window.sessionStorage.getItem(CLOSED_KEY);
  } catch {
    return closedHere;
  }
}

function writeClosed(key: string): void {
  try {
    window.sessionStorage.setItem(CLOSED_KEY, key);
  } catch {
    closedHere = key;
  }
}

export interface UpgradeProgress {
  // An upgrade runs (this page's call, or one the program reports).
  running: boolean;
  // The running upgrade's record so far; null until the program has written it.
  record: ResultDTO | null;
  // The answer of the upgrade that ended, unless closed.
  answer: ResultDTO | null;
  // Its failure, or the failure of an upgrade refused before it ran.
  failure: unknown;
  start(): Promise<void>;
  // A resume's answer (or failure) replaces the one shown; configuration and status are read anew.
  settle(answer: ResultDTO | null, failure: unknown): void;
  // Closes the answer shown (the user's close, or a new check).
  close(): void;
}

// `ended` runs when an upgrade seen running has ended, on the page or while it was elsewhere.
export function useUpgradeProgress(ended: () => void): UpgradeProgress {
  const qc = useQueryClient();
  const [closed, setClosed] = useState(readClosed);
  const [calling, setCalling] = useState(false);
  const callingRef = useRef(false);
  const [refused, setRefused] = useState<unknown>(null);
  const { data } = useQuery({
    queryKey: keys.upgradeProgress,
    queryFn: service.UpgradeProgress,
    staleTime: 0,
    refetchInterval: (query) => (query.state.data?.running || callingRef.current ? PROGRESS_INTERVAL : false),
  });

  const running = calling || data?.running === true;
  const endedRef = useRef(ended);
  endedRef.current = ended;
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) {
      void invalidate.configurationAndStatus(qc);
      endedRef.current();
    }
    wasRunning.current = running;
  }, [running, qc]);

  // Kept in the cache at once, also when the page has been left meanwhile.
  const keep = async (result: ResultDTO, failure: unknown) => {
    await qc.cancelQueries({ queryKey: keys.upgradeProgress });
    const error = failure ? toCallError(failure).message : undefined;
    qc.setQueryData<UpgradeProgressDTO>(keys.upgradeProgress, { running: false, result, error });
  };

  const start = async () => {
    if (running) return;
    setRefused(null);
    setCalling(true);
    callingRef.current = true;
    await qc.cancelQueries({ queryKey: keys.upgradeProgress });
    qc.setQueryData<UpgradeProgressDTO>(keys.upgradeProgress, { running: true, result: null });
    try {
      await keep(await service.Upgrade(), null);
    } catch (failure) {
      const record = failedResult(failure);
      if (record) await keep(record, failure);
      else setRefused(failure);
    } finally {
      callingRef.current = false;
      setCalling(false);
      void invalidate.configurationAndStatus(qc);
      void qc.invalidateQueries({ queryKey: keys.upgradeProgress });
    }
  };

  const settle = (answer: ResultDTO | null, failure: unknown) => {
    if (answer) void keep(answer, failure);
    void invalidate.configurationAndStatus(qc);
  };

  const last = !running && data?.result ? data.result : null;
  const answer = last && answerKey(last) !== closed ? last : null;
  const close = () => {
    setRefused(null);
    if (!last) return;
    writeClosed(answerKey(last));
    setClosed(answerKey(last));
  };
  const failure = refused ?? (answer && data?.error ? new CallError(data.error, answer) : null);
  // Only the program's word names the running record: before it, the cache may hold the last one.
  const record = running && data?.running ? data.result : null;
  return { running, record, answer, failure, start, settle, close };
}
