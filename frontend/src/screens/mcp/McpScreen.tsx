// The MCP servers page: one card per server of the configuration, the check (OAuth states, then
// a probe of every enabled server), the OAuth watch after a login, and the add dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { service } from "../../bridge/service";
import type { ConfigDTO, McpProbeDTO } from "../../bridge/types";
import { useUnsavedEdits } from "../../frame/context";
import { useConfigData } from "../../frame/liveData";
import { invalidate, keys, queries } from "../../frame/queries";
import { errorCode, parseError } from "../../lib/errors";
import { ErrorBox } from "../../ui/ErrorBox";
import { FreshnessLine, freshnessOf } from "../../ui/FreshnessLine";
import { ScreenHeader } from "../../ui/ScreenHeader";
import { AddServerDialog } from "./AddServerDialog";
import { ServerCard } from "./ServerCard";
import {
  TOOL_WARNING_LIMIT, activeTools, addInput, addsOAuth, cardTitle, changedModes, isAuthorised, isEnabled,
  probeWithModes, serversOf, toggled, toolsOf, withModes, type AddDraft, type ServerElement,
} from "./mcp";
import "./mcp.css";

export const OAUTH_WATCH_INTERVAL = 2000;
export const OAUTH_WATCH_LIMIT = 5 * 60 * 1000;

const ADMIN_UNAVAILABLE = "MCP_ADMIN_UNAVAILABLE";

type Failure = { error: unknown; retry(): void };

function without<T>(map: Record<string, T>, name: string): Record<string, T> {
  const { [name]: _, ...rest } = map;
  return rest;
}

export default function McpScreen() {
  const qc = useQueryClient();
  const config = useConfigData();
  const catalog = useQuery(queries.mcpCatalog);
  const [states, setStates] = useState<Record<string, string>>({});
  const [probes, setProbes] = useState<Record<string, McpProbeDTO>>({});
  const [edited, setEdited] = useState<Record<string, Record<string, string>>>({});
  const [unfolded, setUnfolded] = useState<ReadonlySet<string>>(new Set());
  const [watch, setWatchState] = useState<readonly string[]>([]);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [removed, setRemoved] = useState<ReadonlySet<string>>(new Set());
  const [adminDown, setAdminDown] = useState<unknown>(null);
  const [statusError, setStatusError] = useState<unknown>(null);
  const [cardFailures, setCardFailures] = useState<Record<string, Failure>>({});
  const [adding, setAdding] = useState(false);

  // What the timers and the answers that arrive late read.
  const alive = useRef(true);
  const watchRef = useRef<readonly string[]>([]);
  const watchChangedAt = useRef(0);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const setWatch = useCallback((change: (names: readonly string[]) => readonly string[]) => {
    const next = change(watchRef.current);
    if (next === watchRef.current) return;
    watchRef.current = next;
    watchChangedAt.current = Date.now();
    setWatchState(next);
  }, []);

  const placeholder = config.placeholderSavedAt !== null;
  const liveConfig = placeholder ? undefined : config.data;
  const servers = serversOf(config.data?.mcpServers).filter((s) => !removed.has(s.name));
  useUnsavedEdits(servers.some((s) => changedModes(probes[s.name], edited[s.name])));

  const lostAdmin = useCallback(
    (error: unknown) => {
      setAdminDown(error);
      setWatch(() => []);
    },
    [setWatch],
  );

  const probe = useCallback(
    async (name: string) => {
      setProbes((p) => without(p, name));
      try {
        const answer = await service.ProbeMcp(name);
        if (alive.current) setProbes((p) => ({ ...p, [name]: answer }));
      } catch (error) {
        // A lost interface is shown once for the page; other probe failures leave the card testing.
        if (alive.current && errorCode(error) === ADMIN_UNAVAILABLE) lostAdmin(error);
      }
    },
    [lostAdmin],
  );

  // Reads the OAuth states: null when the call failed, "lost" when the interface is gone.
  const readStates = useCallback(async (): Promise<Record<string, string> | null | "lost"> => {
    try {
      const answer = (await service.McpStatus()) ?? [];
      const next = Object.fromEntries(answer.map((a) => [a.name, a.state]));
      if (alive.current) {
        setStates(next);
        setStatusError(null);
      }
      return next;
    } catch (error) {
      if (!alive.current) return null;
      if (errorCode(error) !== ADMIN_UNAVAILABLE) {
        setStatusError(error);
        return null;
      }
      lostAdmin(error);
      return "lost";
    }
  }, [lostAdmin]);

  const check = useCallback(
    async (list: readonly ServerElement[]) => {
      setAdminDown(null);
      if ((await readStates()) === "lost" || !alive.current) return;
      for (const server of list) if (isEnabled(server)) void probe(server.name);
    },
    [probe, readStates],
  );

  // The check runs once, when the first live configuration arrives.
  const checked = useRef(false);
  useEffect(() => {
    if (!liveConfig || checked.current) return;
    checked.current = true;
    void check(serversOf(liveConfig.mcpServers));
  }, [liveConfig, check]);

  // The OAuth watch: the states every 2 seconds while names wait; an authorised name leaves and
  // is probed; five minutes after the last change the watch gives up.
  const watching = watch.length > 0;
  useEffect(() => {
    if (!watching) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout>;
    const tick = async () => {
      if (stopped) return;
      if (Date.now() - watchChangedAt.current >= OAUTH_WATCH_LIMIT) {
        setWatch(() => []);
        return;
      }
      const next = await readStates();
      if (stopped) return;
      if (next && next !== "lost") {
        const done = watchRef.current.filter((name) => isAuthorised(next[name]));
        if (done.length > 0) {
          setWatch((names) => names.filter((n) => !done.includes(n)));
          for (const name of done) void probe(name);
        }
      }
      if (watchRef.current.length > 0) timer = setTimeout(() => void tick(), OAUTH_WATCH_INTERVAL);
    };
    timer = setTimeout(() => void tick(), OAUTH_WATCH_INTERVAL);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [watching, readStates, probe, setWatch]);

  const freshConfig = async (): Promise<ConfigDTO | undefined> => {
    await qc.refetchQueries({ queryKey: keys.config });
    return qc.getQueryData<ConfigDTO>(keys.config);
  };
  const reload = async () => {
    setAdminDown(null);
    const [fresh] = await Promise.all([freshConfig(), catalog.refetch()]);
    if (fresh && alive.current) await check(serversOf(fresh.mcpServers));
  };

  // Runs one server action with that server busy; a failure shows on its card with a retry.
  const run = (name: string, action: () => Promise<void>) => {
    const attempt = async () => {
      setBusy((b) => new Set(b).add(name));
      setCardFailures((f) => without(f, name));
      try {
        await action();
      } catch (error) {
        if (alive.current) setCardFailures((f) => ({ ...f, [name]: { error, retry: () => void attempt() } }));
      } finally {
        if (alive.current) setBusy((b) => {
          const next = new Set(b);
          next.delete(name);
          return next;
        });
      }
    };
    void attempt();
  };

  const saveModes = (server: ServerElement) =>
    run(server.name, async () => {
      const shown = probes[server.name];
      const edits = edited[server.name];
      if (!shown) return;
      await service.UpdateMcpServer(server.name, withModes(server, toolsOf(shown), edits), []);
      if (!alive.current) return;
      setProbes((p) => ({ ...p, [server.name]: probeWithModes(shown, edits) }));
      setEdited((e) => without(e, server.name));
      await invalidate.configuration(qc);
    });
  const toggle = (server: ServerElement) =>
    run(server.name, async () => {
      const next = toggled(server);
      await service.UpdateMcpServer(server.name, next, []);
      await invalidate.configurationAndMcpStatus(qc);
      if (!alive.current) return;
      void readStates();
      if (isEnabled(next)) void probe(server.name);
    });
  const remove = (server: ServerElement) =>
    run(server.name, async () => {
      await service.RemoveMcpServer(server.name);
      if (!alive.current) return;
      const name = server.name;
      setRemoved((r) => new Set(r).add(name));
      setStates((s) => without(s, name));
      setProbes((p) => without(p, name));
      setEdited((e) => without(e, name));
      setUnfolded((u) => {
        const next = new Set(u);
        next.delete(name);
        return next;
      });
      setWatch((names) => (names.includes(name) ? names.filter((n) => n !== name) : names));
      void invalidate.configurationAndMcpStatus(qc);
    });
  // A failed start shows on the server's card, whose retry starts it again.
  const startLogin = (name: string) =>
    run(name, async () => {
      await service.StartMcpOAuth(name);
      setWatch((names) => (names.includes(name) ? names : [...names, name]));
    });
  const login = (server: ServerElement) => startLogin(server.name);

  const add = async (draft: AddDraft) => {
    const input = addInput(draft);
    await service.AddMcpServer(input);
    if (!alive.current) return;
    const name = input.name;
    setAdding(false);
    setRemoved((r) => {
      const next = new Set(r);
      next.delete(name);
      return next;
    });
    void qc.invalidateQueries({ queryKey: keys.mcpStatus });
    const fresh = await freshConfig();
    if (addsOAuth(draft)) {
      setStates((s) => ({ ...s, [name]: "unauthorized" }));
      setWatch((names) => (names.includes(name) ? names : [...names, name]));
      startLogin(name);
    }
    if (alive.current) await check(serversOf(fresh?.mcpServers));
  };

  const loading = config.data === undefined;
  const tooMany = activeTools(servers, probes) > TOOL_WARNING_LIMIT;
  const header = (
    <ScreenHeader title="服务">
      <FreshnessLine {...freshnessOf(config)} />
      <button
        type="button"
        className="primary"
        disabled={loading || !catalog.data || placeholder}
        onClick={() => setAdding(true)}
      >
        添加服务
      </button>
    </ScreenHeader>
  );

  const dialog = adding && catalog.data && (
    <AddServerDialog catalog={catalog.data} servers={servers} onAdd={add} onClose={() => setAdding(false)} />
  );
  if (adminDown !== null) {
    return (
      <div className="screen mcp-screen">
        {header}
        <div className="notice warning" role="alert">
          <p className="notice-title">云端管理接口不可用</p>
          <p>{parseError(adminDown).message}</p>
          <div className="card-actions">
            <button type="button" onClick={() => void reload()}>重试</button>
          </div>
        </div>
        {dialog}
      </div>
    );
  }

  return (
    <div className="screen mcp-screen">
      {header}
      {loading && (config.error ? <ErrorBox error={config.error} onRetry={config.refresh} /> : <p className="loading-line">正在读取服务…</p>)}
      <ErrorBox error={statusError} onRetry={() => void readStates()} />
      {!loading && catalog.data === undefined && catalog.error !== null && (
        <ErrorBox error={catalog.error} onRetry={() => void catalog.refetch()} />
      )}
      {tooMany && (
        <div className="notice warning" role="status">
          <p className="notice-title">工具较多</p>
          <p>工具过多会拖慢任务、增加费用，建议停用用不到的。</p>
        </div>
      )}
      {!loading && servers.length === 0 && <p className="muted">还没有接入服务。从目录添加，或填自定义 URL。</p>}
      <div className="mcp-cards">
        {servers.map((server) => (
          <ServerCard
            key={server.name}
            server={server}
            title={cardTitle(server, catalog.data)}
            state={states[server.name]}
            probe={probes[server.name]}
            edited={edited[server.name]}
            unfolded={unfolded.has(server.name)}
            disabled={placeholder || busy.has(server.name)}
            failure={cardFailures[server.name]}
            onFold={() =>
              setUnfolded((u) => {
                const next = new Set(u);
                if (!next.delete(server.name)) next.add(server.name);
                return next;
              })
            }
            onMode={(tool, mode) => setEdited((e) => ({ ...e, [server.name]: { ...e[server.name], [tool]: mode } }))}
            onSaveModes={() => saveModes(server)}
            onToggle={() => toggle(server)}
            onDelete={() => remove(server)}
            onLogin={() => login(server)}
          />
        ))}
      </div>
      {!loading && (
        <div className="card-actions">
          <button type="button" onClick={() => void reload()}>重新加载</button>
        </div>
      )}
      {dialog}
    </div>
  );
}
