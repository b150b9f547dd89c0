// A modal dialog over a dimmed backdrop, used from the keyboard as from the
// mouse: when it opens the focus moves into it (its first control), Tab and
// Shift+Tab go round its controls without leaving it, Escape and a click on
// the backdrop dismiss it (only while it may be dismissed: `onDismiss` is
// left out while, say, an update runs), and when it closes the focus goes
// back to where it was (or, when the page beneath was drawn anew, to the
// control that now has the opener's id). The forced-update lock stops these keys
// before they get here.
import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { useOpened } from "../app/navigation/useOpened";

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function controlsOf(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

// The control that last had the focus. A panel that replaces the page (the
// sign-in panel) opens when its opener is already gone: it gives the focus
// back to the control that now has the opener's id.
let lastFocused: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (event.target instanceof HTMLElement) lastFocused = event.target;
    },
    true,
  );
}

export function useDialogFocus(
  dialogRef: RefObject<HTMLElement | null>,
  onDismiss: (() => void) | undefined,
  // The control that takes the focus when it opens, instead of its first one.
  firstRef?: RefObject<HTMLElement | null>,
): void {
  const dismiss = useRef(onDismiss);
  useEffect(() => {
    dismiss.current = onDismiss;
  }, [onDismiss]);

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const active = document.activeElement;
    const before = active instanceof HTMLElement && active !== document.body ? active : null;
    const beforeId = before ? before.id : lastFocused && !lastFocused.isConnected ? lastFocused.id : "";
    const enter = (last = false) => {
      const controls = controlsOf(dialog);
      (last ? controls[controls.length - 1] : controls[0])?.focus();
      if (!controls.length) dialog.focus();
    };
    if (firstRef?.current) firstRef.current.focus();
    else enter();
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
    // backdrop takes it; a script or the browser can) comes back in, unless
    // it went into another dialog opened over this one.
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!(target instanceof Element) || dialog.contains(target)) return;
      if (target.closest('[aria-modal="true"]')) return;
      enter();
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
      else if (beforeId) document.getElementById(beforeId)?.focus();
    };
  }, [dialogRef, firstRef]);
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
