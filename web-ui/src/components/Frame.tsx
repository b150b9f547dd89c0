import { House, Settings, TriangleAlert, User, X } from "lucide-react";
import type { Tab } from "../app/useAppRoot";
import { pulse } from "../lib/pulse";
import { WordMark } from "./WordMark";

export type Phase = "connected" | "connecting" | "off";

export function Header({ phase }: { phase: Phase }) {
  const pill =
    phase === "connected"
      ? { text: "已连接", cls: "bg-emerald-500/15 text-success", dot: "bg-emerald-500 shadow-[0_0_8px_#10b981]" }
      : phase === "connecting"
        ? { text: "连接中", cls: "bg-amber-500/15 text-warning", dot: "bg-amber-500" }
        : { text: "未连接", cls: "bg-surface-container-high text-on-surface-variant", dot: "bg-slate-400" };
  return (
    <header className="sticky top-0 z-40 flex items-center justify-between border-b border-outline-variant bg-surface px-4 py-3">
      <WordMark />
      <span id="header-status-pill" className={`flex items-center gap-2 rounded-full px-3 py-1 text-xs font-bold ${pill.cls}`}>
        <span ref={pulse} className={`status-pulse h-2 w-2 rounded-full ${pill.dot}`} />
        <span>{pill.text}</span>
      </span>
    </header>
  );
}

export function NavBar({ current, onSelect }: { current: Tab; onSelect: (tab: Tab) => void }) {
  const items: { tab: Tab; label: string; Icon: typeof House }[] = [
    { tab: "home", label: "主页", Icon: House },
    { tab: "settings", label: "设置", Icon: Settings },
    { tab: "account", label: "账户", Icon: User },
  ];
  return (
    // Opaque: where the blur behind it is not drawn (software rendering, a
    // remote desktop) the page scrolling beneath must not show through.
    <nav className="fixed inset-x-0 bottom-0 z-40 grid grid-cols-3 border-t border-outline-variant bg-navigation pb-[env(safe-area-inset-bottom)]">
      {items.map(({ tab, label, Icon }) => {
        const active = current === tab;
        return (
          <button
            key={tab}
            id={`nav-${tab}`}
            type="button"
            onClick={() => onSelect(tab)}
            aria-current={active ? "page" : undefined}
            className={`flex flex-col items-center gap-1 py-3 text-xs transition ${
              active ? "scale-105 font-bold text-primary" : "text-on-surface-variant"
            }`}
          >
            <Icon className="h-5 w-5" />
            <span>{label}</span>
          </button>
        );
      })}
    </nav>
  );
}

export function SyncFailedBanner({ onRetry }: { onRetry: () => void }) {
  return (
    <div
      role="alert"
      id="sync-failed-banner"
      className="mb-4 flex items-center justify-between gap-3 rounded-2xl border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm"
    >
      <span>账号状态同步失败，请重试</span>
      <button type="button" onClick={onRetry} className="shrink-0 rounded-lg bg-primary px-3 py-1 text-xs font-bold text-white">
        重试同步
      </button>
    </div>
  );
}

// The VPN service rebuilt the machine's resolver file: names may not resolve
// until the user reconnects. It stands above every screen until put away.
export function ResolverRebuiltNotice({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div
      role="alert"
      id="resolver-notice"
      className="mb-4 flex items-start gap-3 rounded-2xl border border-amber-500/40 bg-amber-500/10 px-4 py-3 text-sm text-warning"
    >
      <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" />
      <span className="min-w-0 flex-1 break-words">网络的 DNS 设置已丢失，现已重置。如果网站无法打开，请重新连接网络。</span>
      <button
        id="resolver-notice-dismiss"
        type="button"
        onClick={onDismiss}
        aria-label="关闭提示"
        className="-m-1 shrink-0 rounded-full p-1 hover:bg-amber-500/15"
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}
