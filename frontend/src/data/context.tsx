// What the frame offers the screens inside it: navigation, boots, import mode, the
// pending-operations card and the unsaved-edits flag.
import { createContext, useContext, useEffect } from "react";
import type { OperationDTO } from "../bridge/types";
import type { BootOptions } from "./boot";
import type { PageId } from "./pages";

export interface FrameActions {
  page: PageId;
  navigate(page: PageId): void;
  boot(options?: BootOptions): Promise<void>;
  setImportMode(on: boolean): void;
  scrollToPending(): void;
  setDirty(dirty: boolean): void;
  // The unfinished operations the pending card lists.
  pending: readonly OperationDTO[];
}

export const FrameContext = createContext<FrameActions | null>(null);

export function useFrame(): FrameActions | null {
  return useContext(FrameContext);
}

// Where the page keeps its unsaved-edits flag, in the frame and outside it (the onboarding flows):
// while it is set, leaving the page (closing or reloading the window) asks first.
export const UnsavedEditsContext = createContext<((dirty: boolean) => void) | null>(null);

// Marks the current screen (or flow) as holding unsaved edits while `dirty` is true.
export function useUnsavedEdits(dirty: boolean): void {
  const frame = useContext(FrameContext);
  const page = useContext(UnsavedEditsContext);
  const setDirty = frame?.setDirty ?? page ?? undefined;
  useEffect(() => {
    setDirty?.(dirty);
  }, [dirty, setDirty]);
  useEffect(() => () => setDirty?.(false), [setDirty]);
}
