// The freshness line of a data screen's header: placeholder age, syncing, refresh, and a quiet
// banner when a refresh fails while data is shown.
import { useEffect, useState } from "react";
import type { LiveData } from "../data/liveData";
import { ageText, syncFailedText } from "../lib/freshness";

export interface FreshnessLineProps {
  placeholderSavedAt: string | null;
  isFetching: boolean;
  failedWithData: boolean;
  onRefresh(): void;
}

// The line for one live query with its cached placeholder.
export function freshnessOf(live: LiveData<unknown>): FreshnessLineProps {
  return {
    placeholderSavedAt: live.placeholderSavedAt,
    isFetching: live.isFetching,
    failedWithData: live.error !== null && live.error !== undefined && live.data !== undefined,
    onRefresh: live.refresh,
  };
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

export function FreshnessLine({ placeholderSavedAt, isFetching, failedWithData, onRefresh }: FreshnessLineProps) {
  const now = useNow(15_000);
  return (
    <div className="freshness">
      <div className="freshness-line">
        {placeholderSavedAt !== null && <span className="muted">{ageText(placeholderSavedAt, now)}</span>}
        {isFetching && <span className="muted">正在同步…</span>}
        <button type="button" className="quiet" onClick={onRefresh} disabled={isFetching}>刷新</button>
      </div>
      {failedWithData && !isFetching && (
        <div className="sync-banner" role="status">
          <span>{syncFailedText(placeholderSavedAt, now)}</span>
          <button type="button" className="quiet" onClick={onRefresh}>重试</button>
        </div>
      )}
    </div>
  );
}
