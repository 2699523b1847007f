// The page: boots, then shows the loading state, the onboarding flow or the ready frame.
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { service } from "../bridge/service";
import type { OperationDTO, Theme } from "../bridge/types";
import type { ScreenRegistry } from "../screens";
import { Booter, type BootOptions, type BootPhase } from "../data/boot";
import { Frame } from "./Frame";
import type { PageId } from "../data/pages";
import { UnsavedEditsContext } from "../data/context";
import { createQueryClient } from "../data/queries";
import { useFocusTitleOnChange } from "../ui/reveal";

export const PRODUCT_NAME = "PlumTide Bot";

// The onboarding flow is a script of its own: a page that opens on the ready frame never loads it.
const Onboarding = lazy(() => import("../screens/onboarding/Onboarding").then((m) => ({ default: m.Onboarding })));

const THEMES: readonly string[] = ["system", "light", "dark"];

function showTheme(theme: Theme) {
  document.documentElement.dataset.theme = theme;
}

// While the current screen holds unsaved edits, closing or reloading the window asks first.
function useLeavePrompt(dirty: boolean) {
  useEffect(() => {
    if (!dirty) return;
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }, [dirty]);
}

export function App({ screens }: { screens?: ScreenRegistry }) {
  const [phase, setPhase] = useState<BootPhase>("loading");
  const [connectionError, setConnectionError] = useState<string | null>(null);
  const [pending, setPending] = useState<OperationDTO[]>([]);
  const [accountId, setAccountId] = useState("");
  const [productName, setProductName] = useState(PRODUCT_NAME);
  const [dirty, setDirty] = useState(false);
  const [theme, setTheme] = useState<Theme>("system");
  // While an install or import flow is open, boots (the quiet ones after a failed call too) bring
  // the new pending list but leave the flow on screen: the phase it opened in stays shown.
  const [held, setHeld] = useState<BootPhase | null>(null);
  const [startPage, setStartPage] = useState<PageId | undefined>(undefined);
  const themeChosen = useRef(false);
  const booter = useRef<Booter | null>(null);
  const [queryClient] = useState(() =>
    createQueryClient({
      onAuthFailure: () => booter.current?.authFailed(),
      onSuccess: () => booter.current?.querySucceeded(),
    }),
  );
  if (booter.current === null) {
    booter.current = new Booter(
      queryClient,
      service,
      (update) => {
        setPhase(update.phase);
        setConnectionError(update.connectionError);
        setPending(update.pending);
        setAccountId(update.accountId);
        if (update.clearDirty) setDirty(false);
      },
      setProductName,
      () => setPhase("loading"),
    );
  }

  useEffect(() => {
    void booter.current?.boot({ showLoading: true });
    service.Theme().then(
      (stored) => {
        // A choice made meanwhile in the side panel wins over the stored one.
        if (!themeChosen.current && THEMES.includes(stored)) setTheme(stored as Theme);
      },
      () => {},
    );
  }, []);
  // The page takes the theme in the same commit as the side panel's buttons, never a frame later.
  useLayoutEffect(() => showTheme(theme), [theme]);
  // A page asked for by a finished flow is for that entry into the frame only.
  useEffect(() => {
    if (phase === "disconnected") setStartPage(undefined);
  }, [phase]);
  useLeavePrompt(dirty);

  const showChosenTheme = useCallback((chosen: Theme) => {
    themeChosen.current = true;
    setTheme(chosen);
  }, []);
  const boot = useCallback((options?: BootOptions) => booter.current!.boot(options), []);
  const dropPending = useCallback(
    (operationId: string) => setPending((list) => list.filter((op) => op.operationId !== operationId)),
    [],
  );

  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const holdScreen = useCallback((on: boolean) => setHeld(on ? (current) => current ?? phaseRef.current : null), []);
  const enterFrame = useCallback((page?: PageId) => {
    setHeld(null);
    setStartPage(page);
    void booter.current!.boot();
  }, []);
  const shown = held !== null && phase !== "disconnected" ? held : phase;
  // Signed in, signed out, a deployment chosen: the new view's title takes the focus.
  useFocusTitleOnChange(shown, () => document.getElementById("root") ?? document.body);

  const loading = (
    <main className="loading-screen">
      <p className="muted">正在读取状态…</p>
    </main>
  );
  let body;
  if (shown === "loading") {
    body = loading;
  } else if (shown === "ready") {
    body = (
      <Frame
        productName={productName}
        pending={pending}
        onDropPending={dropPending}
        boot={boot}
        dirty={dirty}
        setDirty={setDirty}
        theme={theme}
        onThemeShown={showChosenTheme}
        screens={screens}
        startPage={startPage}
        holdScreen={holdScreen}
      />
    );
  } else {
    body = (
      <Suspense fallback={loading}>
        <Onboarding
          phase={shown}
          accountId={accountId}
          connectionError={connectionError}
          productName={productName}
          pending={pending}
          onDropPending={dropPending}
          boot={boot}
          holdScreen={holdScreen}
          enterFrame={enterFrame}
        />
      </Suspense>
    );
  }
  return (
    <QueryClientProvider client={queryClient}>
      <UnsavedEditsContext.Provider value={setDirty}>{body}</UnsavedEditsContext.Provider>
    </QueryClientProvider>
  );
}
