// A modal question with a title, its text and the buttons that answer it: the native modal
// dialog, so the page behind is inert and Tab stays inside; Escape asks `onCancel`; the focus
// goes to the dialog's first control and, once it closes, back to what had it before.
import { useEffect, useRef, type ReactNode } from "react";
import { focusHeading } from "./reveal";

export interface DialogProps {
  title: string;
  children?: ReactNode;
  onCancel(): void;
  actions: ReactNode;
}

const FOCUSABLE = "input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), [href]";

export function Dialog({ title, children, onCancel, actions }: DialogProps) {
  const box = useRef<HTMLDialogElement>(null);
  // The latest handler, so that a parent's new function on each render neither moves the focus
  // back to the first control nor asks a stale one.
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // The cards around the opener, nearest first: where the focus goes when the answer took the
    // opener away (a row that is gone) or left it disabled.
    const around: HTMLElement[] = [];
    for (let at = opener?.parentElement ?? null; at && at !== document.body; at = at.parentElement) {
      if (at.matches("section, [role=region], [role=group], main")) around.push(at);
    }
    if (!dialog.open) dialog.showModal();
    dialog.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      if (dialog.open) dialog.close();
      // Removing an open dialog leaves the focus nowhere: it goes back to the opener by hand,
      // unless something else (an answer that appeared) has taken it meanwhile.
      const active = document.activeElement;
      if (active && active !== document.body && !dialog.contains(active)) return;
      if (opener?.isConnected && !opener.matches(":disabled")) {
        opener.focus();
        return;
      }
      for (const scope of around) if (focusHeading(scope)) return;
    };
  }, []);
  return (
    <dialog
      className="dialog"
      role="dialog"
      aria-modal="true"
      aria-label={title}
      ref={box}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        // Handled here, so the browser's own close request (the "cancel" event) does not follow.
        event.preventDefault();
        event.stopPropagation();
        cancel.current();
      }}
      // Closing is the parent's choice: a close request the browser makes by itself changes nothing.
      onCancel={(event) => event.preventDefault()}
    >
      <h2 className="dialog-title">{title}</h2>
      <div className="dialog-body">{children}</div>
      <div className="dialog-actions">{actions}</div>
    </dialog>
  );
}
