// Live configuration and status with the last cached copy as a placeholder while the live
// answer loads. The live answer replaces the placeholder as soon as it arrives.
import { useQuery, type QueryKey } from "@tanstack/react-query";
import type { ConfigDTO, StatusItemDTO } from "../bridge/types";
import { queries } from "./queries";

export interface LiveData<T> {
  data: T | undefined;
  // Save time of the cached copy shown in place of live data; null for live data.
  placeholderSavedAt: string | null;
  isFetching: boolean;
  error: unknown;
  refresh(): void;
}

interface Cached<T> {
  data: T | null;
  savedAt: string;
}

function useLiveWithPlaceholder<T>(
  live: { queryKey: QueryKey; queryFn: () => Promise<T> },
  cached: { queryKey: QueryKey; queryFn: () => Promise<Cached<T>>; staleTime: number },
): LiveData<T> {
  const answer = useQuery(live);
  const held = useQuery({ ...cached, enabled: answer.data === undefined });
  const placeholder = answer.data === undefined ? held.data?.data ?? undefined : undefined;
  return {
    data: answer.data ?? placeholder,
    placeholderSavedAt: placeholder !== undefined ? held.data?.savedAt ?? "" : null,
    isFetching: answer.isFetching,
    error: answer.error,
    refresh: () => void answer.refetch(),
  };
}

export function useConfigData(): LiveData<ConfigDTO> {
  return useLiveWithPlaceholder<ConfigDTO>(queries.config, queries.cachedConfig);
}

export function useStatusData(): LiveData<StatusItemDTO[]> {
  return useLiveWithPlaceholder<StatusItemDTO[]>(queries.status, queries.cachedStatus);
}
