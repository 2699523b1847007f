// The data cache: one entry per key, with the freshness, retry and invalidation rules every
// screen shares.
import { QueryCache, QueryClient, type QueryKey } from "@tanstack/react-query";
import { service } from "../bridge/service";
import type { CachedConfigDTO, ConfigDTO } from "../bridge/types";
import { isAuthFailure } from "../lib/errors";

export const keys = {
  config: ["config"],
  status: ["status"],
  cachedConfig: ["cachedConfig"],
  cachedStatus: ["cachedStatus"],
  modelCatalog: ["modelCatalog"],
  mcpCatalog: ["mcpCatalog"],
  mcpStatus: ["mcpStatus"],
  backupSettings: ["backupSettings"],
  upgradeProgress: ["upgradeProgress"],
} as const satisfies Record<string, QueryKey>;

const SECOND = 1000;
const MINUTE = 60 * SECOND;

export interface CacheHooks {
  onAuthFailure(): void;
  onSuccess(): void;
}

// Every call goes to the local bridge, and the service answers network failures itself: no call
// waits for the browser's idea of the network ("always"), so nothing runs later than asked, and
// nothing the user confirmed is held back to run by itself when the window says it is online again.
export function createQueryClient(hooks: CacheHooks): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({
      onError: (failure) => {
        if (isAuthFailure(failure)) hooks.onAuthFailure();
      },
      onSuccess: () => hooks.onSuccess(),
    }),
    defaultOptions: {
      queries: {
        staleTime: 30 * SECOND,
        gcTime: 30 * MINUTE,
        retry: (failures, failure) => failures < 1 && !isAuthFailure(failure),
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        networkMode: "always",
      },
      mutations: { networkMode: "always" },
    },
  });
}

// A configuration as the screens read it: every list present, so a record that left one out
// (an older cached copy, a document edited by hand) shows as empty instead of failing a screen.
export function readConfig(config: ConfigDTO): ConfigDTO {
  return {
    ...config,
    ownerUserIds: config.ownerUserIds ?? [],
    customProviders: (config.customProviders ?? []).map((p) => ({ ...p, models: p.models ?? [] })),
    secrets: config.secrets ?? [],
    mcpServers: config.mcpServers ?? [],
  };
}

const readCachedConfig = (cached: CachedConfigDTO): CachedConfigDTO => ({
  ...cached,
  data: cached.data ? readConfig(cached.data) : null,
});

// Query options per key; the screens use these so every screen shares one entry per key.
export const queries = {
  config: { queryKey: keys.config, queryFn: () => service.GetConfig().then(readConfig) },
  status: { queryKey: keys.status, queryFn: () => service.Status().then((items) => items ?? []) },
  cachedConfig: {
    queryKey: keys.cachedConfig,
    queryFn: () => service.CachedConfig().then(readCachedConfig),
    staleTime: Infinity,
  },
  cachedStatus: { queryKey: keys.cachedStatus, queryFn: service.CachedStatus, staleTime: Infinity },
  modelCatalog: { queryKey: keys.modelCatalog, queryFn: service.ModelCatalog, staleTime: 10 * MINUTE },
  mcpCatalog: {
    queryKey: keys.mcpCatalog,
    queryFn: () => service.McpCatalog().then((entries) => entries ?? []),
    staleTime: 10 * MINUTE,
  },
  mcpStatus: { queryKey: keys.mcpStatus, queryFn: () => service.McpStatus().then((s) => s ?? []) },
} as const;

// The invalidation groups the screens use.
export const invalidate = {
  configuration: (qc: QueryClient) => qc.invalidateQueries({ queryKey: keys.config }),
  configurationAndStatus: (qc: QueryClient) =>
    Promise.all([
      qc.invalidateQueries({ queryKey: keys.config }),
      qc.invalidateQueries({ queryKey: keys.status }),
    ]),
  configurationAndMcpStatus: (qc: QueryClient) =>
    Promise.all([
      qc.invalidateQueries({ queryKey: keys.config }),
      qc.invalidateQueries({ queryKey: keys.mcpStatus }),
    ]),
  everything: (qc: QueryClient) => qc.invalidateQueries(),
};
