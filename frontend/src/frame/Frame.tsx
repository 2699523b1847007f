// The ready frame: side panel, the pending-operations card and the current page (or the import
// flow in import mode), with navigation guarded while the current screen holds unsaved edits.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import type { OperationDTO, Theme } from "../bridge/types";
import { screens as defaultScreens, type ScreenRegistry } from "../screens";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { useFocusTitleOnChange } from "../ui/reveal";
import { ScreenBoundary } from "../ui/ScreenBoundary";
import type { BootOptions } from "../data/boot";
import { FrameContext, type FrameActions } from "../data/context";
import { PendingCard } from "../ui/PendingCard";
import { START_PAGE, type PageId } from "../data/pages";
import { invalidate } from "../data/queries";
import { SidePanel } from "../ui/SidePanel";

const ImportFlow = lazy(() => import("../screens/onboarding/ImportFlow").then((m) => ({ default: m.ImportFlow })));

export interface FrameProps {
  productName: string;
  pending: OperationDTO[];
  onDropPending(operationId: string): void;
  boot(options?: BootOptions): Promise<void>;
  dirty: boolean;
  setDirty(dirty: boolean): void;
  theme: Theme;
  onThemeShown(theme: Theme): void;
  screens?: ScreenRegistry;
  // The page the frame opens on (the start page unless a flow asked for another).
  startPage?: PageId;
  // Keeps the frame on screen while the import flow runs, whatever boots meanwhile.
  holdScreen?(on: boolean): void;
}

export function Frame(props: FrameProps) {
  const { boot, dirty, setDirty, holdScreen } = props;
  const registry = props.screens ?? defaultScreens;
  const queryClient = useQueryClient();
  const [page, setPage] = useState<PageId>(props.startPage ?? START_PAGE);
  const [importMode, setImportModeState] = useState(false);
  // Set once the import flow selected a Worker: leaving import mode, whichever way, then boots
  // again, so the frame never shows one deployment while another is selected.
  const importPicked = useRef(false);
  const setImportMode = useCallback(
    (on: boolean) => {
      setImportModeState(on);
      holdScreen?.(on);
      if (!on && importPicked.current) {
        importPicked.current = false;
        void invalidate.everything(queryClient);
        void boot();
      }
    },
    [holdScreen, queryClient, boot],
  );
  const [asked, setAsked] = useState<(() => void) | null>(null);
  const [navOpen, setNavOpen] = useState(false);
  const pendingRef = useRef<HTMLElement>(null);
  const contentRef = useRef<HTMLElement>(null);

  // Runs `leave` at once, or after the user agreed to drop the unsaved edits.
  const guarded = useCallback(
    (leave: () => void) => {
      if (dirty) setAsked(() => leave);
      else leave();
    },
    [dirty],
  );

  const navigate = useCallback(
    (target: PageId) => {
      if (target === page && !importMode) return;
      guarded(() => {
        setImportMode(false);
        setPage(target);
        setNavOpen(false);
      });
    },
    [page, importMode, guarded, setImportMode],
  );

  const actions: FrameActions = useMemo(
    () => ({
      page,
      navigate,
      boot,
      setImportMode: (on: boolean) => (on ? guarded(() => setImportMode(true)) : setImportMode(false)),
      scrollToPending: () => {
        contentRef.current?.scrollTo({ top: 0, behavior: "smooth" });
        pendingRef.current?.scrollIntoView({ behavior: "smooth", block: "start" });
      },
      setDirty,
      pending: props.pending,
    }),
    [page, navigate, boot, guarded, setDirty, setImportMode, props.pending],
  );

  // A page opens at its top, and its heading takes the focus once it is there (a screen that
  // loads lazily shows it a moment later), so that the keyboard starts on the new page.
  useEffect(() => {
    contentRef.current?.scrollTo?.({ top: 0 });
  }, [page, importMode]);
  useFocusTitleOnChange(`${page} ${importMode}`, () => contentRef.current);

  // The narrow window's drawer is a modal: it takes the focus, the page behind is inert, Escape
  // closes it, and the toggle gets the focus back.
  const toggleRef = useRef<HTMLButtonElement>(null);
  const drawerRef = useRef<HTMLElement>(null);
  // Set when the drawer closes without a page change: the toggle takes the focus once the page
  // behind is no longer inert.
  const refocusToggle = useRef(false);
  const closeDrawer = useCallback(() => {
    refocusToggle.current = true;
    setNavOpen(false);
  }, []);
  useEffect(() => {
    if (!navOpen) {
      if (refocusToggle.current) toggleRef.current?.focus();
      refocusToggle.current = false;
      return;
    }
    const drawer = drawerRef.current;
    (drawer?.querySelector<HTMLElement>(".nav-item.current") ?? drawer?.querySelector<HTMLElement>("button"))?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || document.querySelector("dialog[open]")) return;
      event.preventDefault();
      closeDrawer();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [navOpen, closeDrawer]);

  const Screen = registry[page];
  return (
    <FrameContext.Provider value={actions}>
      <div className={`frame${navOpen ? " nav-open" : ""}`}>
        <SidePanel
          productName={props.productName}
          page={importMode ? null : page}
          onNavigate={navigate}
          theme={props.theme}
          onThemeShown={props.onThemeShown}
          dirty={dirty}
          boot={() => boot()}
          onClose={navOpen ? closeDrawer : undefined}
          drawerRef={drawerRef}
        />
        {navOpen && <div className="nav-scrim" onClick={closeDrawer} aria-hidden="true" />}
        <div className="frame-main" inert={navOpen}>
          <div className="topbar">
            <button
              type="button"
              ref={toggleRef}
              className="icon-button nav-toggle"
              aria-expanded={navOpen}
              aria-controls="side-panel"
              onClick={() => setNavOpen(!navOpen)}
            >
              <Icon name="menu" />
              <span>{navOpen ? "收起导航" : "打开导航"}</span>
            </button>
            <span className="brand-name">{props.productName}</span>
          </div>
          <main className="content" ref={contentRef}>
            <PendingCard ref={pendingRef} operations={props.pending} onDrop={props.onDropPending} boot={() => boot()} />
            <ScreenBoundary key={importMode ? "import" : page}>
              <Suspense fallback={<p className="muted loading-line">正在加载…</p>}>
                {importMode ? (
                  <ImportFlow
                    onPicked={() => (importPicked.current = true)}
                    onLeave={() => setImportMode(false)}
                    onDone={() => {
                      importPicked.current = true;
                      setImportMode(false);
                    }}
                  />
                ) : (
                  <Screen />
                )}
              </Suspense>
            </ScreenBoundary>
          </main>
        </div>
      </div>
      {asked && (
        <Dialog
          title="有未保存的更改"
          onCancel={() => setAsked(null)}
          actions={
            <>
              <button type="button" className="primary" onClick={() => setAsked(null)}>继续编辑</button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  const leave = asked;
                  setAsked(null);
                  setDirty(false);
                  leave();
                }}
              >
                放弃更改
              </button>
            </>
          }
        >
          <p>离开会丢弃未发布的修改，云端不受影响。</p>
        </Dialog>
      )}
    </FrameContext.Provider>
  );
}
