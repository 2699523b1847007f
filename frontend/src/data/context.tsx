// What the frame offers the screens inside it: navigation, boots, import mode, the
// pending-operations card and the unsaved-edits flag.
import { createContext, useContext, useEffect } from "react";
import type { BootOptions } from "./boot";
import type { PageId } from "./pages";

export interface FrameActions {
  page: PageId;
  navigate(page: PageId): void;
  boot(options?: BootOptions): Promise<void>;
  setImportMode(on: boolean): void;
  scrollToPending(): void;
  setDirty(dirty: boolean): void;
}

export const FrameContext = createContext<FrameActions | null>(null);

export function useFrame(): FrameActions | null {
  return useContext(FrameContext);
}

// Marks the current screen as holding unsaved edits while `dirty` is true.
export function useUnsavedEdits(dirty: boolean): void {
  const frame = useContext(FrameContext);
  const setDirty = frame?.setDirty;
  useEffect(() => {
    setDirty?.(dirty);
  }, [dirty, setDirty]);
  useEffect(() => () => setDirty?.(false), [setDirty]);
}
