// The one toast on screen: a new one replaces the old and restarts its clock.
import { useCallback, useRef, useState } from "react";
import { isFailureText, toastDuration } from "../lib/toast";

export interface ToastState {
  text: string;
  serial: number;
  failed: boolean;
}

export type Notify = (message: string, failed?: boolean) => void;

export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const triggerGlobalNotification = useCallback<Notify>((message, failed = false) => {
    const shown = String(message ?? "");
    const failure = failed || isFailureText(shown);
    window.clearTimeout(timer.current);
    setToast((prev) => ({ text: shown, serial: (prev?.serial ?? 0) + 1, failed: failure }));
    timer.current = window.setTimeout(() => setToast(null), toastDuration(shown, failure));
  }, []);
  // Takes the toast down only while it still shows `text`.
  const dismissToast = useCallback(
    (text: string) => setToast((prev) => (prev && prev.text === text ? null : prev)),
    [],
  );
  return { toast, triggerGlobalNotification, dismissToast };
}
