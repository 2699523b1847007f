// Live configuration and status with the last cached copy as a placeholder while the live
// answer loads. The live answer replaces the placeholder as soon as it arrives.
import { useQuery } from "@tanstack/react-query";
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

export function useConfigData(): LiveData<ConfigDTO> {
  const live = useQuery(queries.config);
  const cached = useQuery({ ...queries.cachedConfig, enabled: live.data === undefined });
  const placeholder = live.data === undefined ? cached.data?.data ?? undefined : undefined;
  return {
    data: live.data ?? placeholder,
    placeholderSavedAt: placeholder ? cached.data?.savedAt ?? "" : null,
    isFetching: live.isFetching,
    error: live.error,
    refresh: () => void live.refetch(),
  };
}

export function useStatusData(): LiveData<StatusItemDTO[]> {
  const live = useQuery(queries.status);
  const cached = useQuery({ ...queries.cachedStatus, enabled: live.data === undefined });
  const held = live.data === undefined ? cached.data?.data ?? undefined : undefined;
  return {
    data: live.data ?? held,
    placeholderSavedAt: held ? cached.data?.savedAt ?? "" : null,
    isFetching: live.isFetching,
    error: live.error,
    refresh: () => void live.refetch(),
  };
}
