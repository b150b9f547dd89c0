import { CloudDownload, LoaderCircle, ShieldAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../app/i18n";
import { REFUSED_WHERE_INSTALLED, whereInstalledAdvice } from "../app/updates/updates";
import { CommandError } from "../lib/failure";

interface Props {
  open: boolean;
  currentVersion: string;
  latestVersion: string;
  // Why the last update did not go in, told at this start ("" when nothing).
  notInstalled?: string;
  onInstallUpdate: () => Promise<string>;
}

type Status = { kind: "info" | "error"; text: string } | null;

const TRAPPED = ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "touchstart", "touchend", "focusin"];

// Locks the whole client until the update is installed: every pointer, click,
// touch and focus event outside the dialog is stopped, and so are Tab and Escape.
// An install refused because of where the application lives can only be
// refused again there: the lock then says the one thing the user can do
// instead, by why it was refused, and offers no button.
export function ForcedUpdateModal({ open, currentVersion, latestVersion, notInstalled = "", onInstallUpdate }: Props) {
  const { t } = useI18n();
  const [running, setRunning] = useState(false);
  const [attempted, setAttempted] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  // What the user can do instead, once refused because of where the application lives.
  const [notHere, setNotHere] = useState<string | null>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    setRunning(false);
    setAttempted(false);
    setStatus(null);
    setNotHere(null);
    // The focus stays in the lock: on its button, or on the lock itself once it has none.
    const focusInside = () => (buttonRef.current ?? dialogRef.current)?.focus();
    focusInside();
    const outside = (event: Event) => {
      const target = event.target as Node | null;
      if (target && dialogRef.current?.contains(target)) return;
      event.stopPropagation();
      event.preventDefault();
      focusInside();
    };
    const keys = (event: KeyboardEvent) => {
      if (event.key !== "Tab" && event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      focusInside();
    };
    for (const type of TRAPPED) document.addEventListener(type, outside, true);
    document.addEventListener("keydown", keys, true);
    return () => {
      for (const type of TRAPPED) document.removeEventListener(type, outside, true);
      document.removeEventListener("keydown", keys, true);
    };
  }, [open]);

  // The button that took the focus is gone: the lock holds it.
  useEffect(() => {
    if (notHere) dialogRef.current?.focus();
  }, [notHere]);

  if (!open) return null;
  // Until the user tries again, the lock says why the last try did not go in.
  const shown: Status = status ?? (notInstalled ? { kind: "error", text: notInstalled } : null);

  const install = async () => {
    if (running) return;
    setStatus(null);
    setRunning(true);
    try {
      const result = await onInstallUpdate();
      setStatus({ kind: "info", text: result || "更新页面已打开，请完成安装后重新打开客户端。" });
    } catch (err) {
      setStatus({ kind: "error", text: err instanceof Error && err.message ? err.message : "无法启动更新，请检查网络后重试。" });
      if (err instanceof CommandError && err.code === REFUSED_WHERE_INSTALLED) setNotHere(whereInstalledAdvice(err.data));
    } finally {
      setRunning(false);
      setAttempted(true);
    }
  };

  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/75 p-5 backdrop-blur-md">
      <div
        id="forced-update-modal"
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="forced-update-title"
        data-force-update-lock="true"
        tabIndex={-1}
        className="w-full max-w-sm rounded-3xl border border-outline bg-dialog p-6 text-center shadow-2xl outline-none"
      >
        <div className="relative mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-2xl bg-primary-container text-primary">
          <CloudDownload className="h-8 w-8" />
          <span className="absolute -end-2 -bottom-2 flex h-7 w-7 items-center justify-center rounded-full bg-red-500 text-white">
            <ShieldAlert className="h-4 w-4" />
          </span>
        </div>
        <span className="inline-block rounded-full bg-red-500/15 px-3 py-1 text-xs font-bold text-error">强制更新</span>
        <h2 id="forced-update-title" className="mt-3 text-lg font-bold">
          必须更新后才能继续使用
        </h2>
        {/* One sentence with both versions in it, translated as one row. */}
        <p id="forced-update-sentence" data-i18n-skip="" className="mt-2 text-sm text-on-surface-variant">
          {t("当前版本 {currentVersion} 已停止支持，请更新至 {latestVersion}。", {
            currentVersion: currentVersion || "—",
            latestVersion: latestVersion || t("最新版本"),
          })}
        </p>
        <p className="error-text mt-2 text-xs text-error">更新完成前，客户端其他功能将保持锁定。</p>
        {shown && (
          <div
            id="forced-update-status"
            className={`mt-4 rounded-xl border px-3 py-2 text-xs ${
              shown.kind === "error" ? "border-error/40 text-error" : "border-outline text-on-surface-variant"
            }`}
          >
            {shown.text}
          </div>
        )}
        {notHere ? (
          <p id="forced-update-advice" className="mt-4 text-sm text-on-surface">
            {notHere}
          </p>
        ) : (
          <button
            ref={buttonRef}
            id="forced-update-button"
            type="button"
            onClick={install}
            className="mt-5 flex w-full items-center justify-center gap-2 rounded-2xl bg-primary py-3 text-sm font-bold text-white"
          >
            {running ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <CloudDownload className="h-4 w-4" />}
            {/* It downloads and installs here; after an attempt (a failed download), it does so again. */}
            <span>{running ? "正在下载并安装…" : attempted ? "重新下载并安装" : "立即更新"}</span>
          </button>
        )}
      </div>
    </div>
  );
}
