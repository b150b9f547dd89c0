// A modal dialog over a dimmed backdrop, used from the keyboard as from the
// mouse: when it opens the focus moves into it (its first control), Tab and
// Shift+Tab go round its controls without leaving it, Escape and a click on
// the backdrop dismiss it (only while it may be dismissed: `onDismiss` is
// left out while, say, an update runs), and when it closes the focus goes
// back to where it was. The forced-update lock stops these keys before they
// get here.
import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { useOpened } from "../app/navigation/useOpened";

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function controlsOf(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

export function useDialogFocus(dialogRef: RefObject<HTMLElement | null>, onDismiss: (() => void) | undefined): void {
  const dismiss = useRef(onDismiss);
  useEffect(() => {
    dismiss.current = onDismiss;
  }, [onDismiss]);

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const enter = (last = false) => {
      const controls = controlsOf(dialog);
      (last ? controls[controls.length - 1] : controls[0])?.focus();
      if (!controls.length) dialog.focus();
    };
    enter();
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (event.key === "Escape") {
        if (!dismiss.current) return;
        event.preventDefault();
        dismiss.current();
        return;
      }
      if (event.key !== "Tab") return;
      const controls = controlsOf(dialog);
      const active = document.activeElement;
      const first = controls[0];
      const last = controls[controls.length - 1];
      if (!controls.length || !dialog.contains(active)) {
        event.preventDefault();
        enter(event.shiftKey);
      } else if (event.shiftKey && (active === first || active === dialog)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && active === last) {
        event.preventDefault();
        first.focus();
      }
    };
    // Focus that lands outside (a click on the page beneath cannot, the
    // backdrop takes it; a script or the browser can) comes back in.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !dialog.contains(event.target)) enter();
    };
    // A focused control that goes away (the buttons of an update that
    // starts) would leave the focus nowhere: it comes back into the dialog.
    const stayInside = new MutationObserver(() => {
      if (!document.activeElement || document.activeElement === document.body) enter();
    });
    stayInside.observe(dialog, { childList: true, subtree: true });
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      stayInside.disconnect();
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      if (before?.isConnected) before.focus();
    };
  }, [dialogRef]);
}

interface DialogProps {
  id: string;
  // Dismissing: Escape and a click on the backdrop; absent while it may not be dismissed.
  onDismiss?: () => void;
  // The card's own classes.
  className: string;
  backdropClassName?: string;
  labelledBy?: string;
  children: ReactNode;
}

export function Dialog({ id, onDismiss, className, backdropClassName = "bg-black/50 p-5 backdrop-blur-sm", labelledBy, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onDismiss);
  useOpened();
  return (
    <div className={`fixed inset-0 z-50 flex items-center justify-center ${backdropClassName}`} onClick={() => onDismiss?.()}>
      <div
        id={id}
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
        className={`outline-none ${className}`}
      >
        {children}
      </div>
    </div>
  );
}
