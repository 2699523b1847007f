// A modal question with a title, its text and the buttons that answer it.
import { useEffect, useRef, type ReactNode } from "react";

export interface DialogProps {
  title: string;
  children?: ReactNode;
  onCancel(): void;
  actions: ReactNode;
}

export function Dialog({ title, children, onCancel, actions }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  // The latest handler, so that a parent's new function on each render neither moves the focus
  // back to the first button nor re-adds the key listener.
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("button")?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") cancel.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title} ref={box}>
        <h2 className="dialog-title">{title}</h2>
        <div className="dialog-body">{children}</div>
        <div className="dialog-actions">{actions}</div>
      </div>
    </div>
  );
}
