// A modal question with a title, its text and the buttons that answer it: the native modal
// dialog, so the page behind is inert and Tab stays inside; Escape asks `onCancel`; the focus
// goes to the dialog's first control and, once it closes, back to what had it before.
import { useEffect, useRef, type ReactNode } from "react";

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
    if (!dialog.open) dialog.showModal();
    dialog.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      if (dialog.open) dialog.close();
      // Removing an open dialog leaves the focus nowhere: it goes back to the opener by hand.
      if (opener?.isConnected) opener.focus();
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
