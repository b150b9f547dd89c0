import { motion } from "framer-motion";
import {
  ArrowDown,
  ArrowUp,
  CalendarClock,
  Clock,
  Gauge,
  Power,
  RefreshCw,
  ShieldCheck,
  Smartphone,
} from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { useI18n } from "../app/i18n";
import type { Subscription, TrialOffer } from "../lib/account";
import { clickGrouper } from "../lib/doubleClick";
import { connectedTime, expiryStatus, localDate, quotaText, speedBarHeight } from "../lib/format";
import { followSteps, laterPulse, pulse } from "../lib/pulse";
import { UpdateModal } from "../components/UpdateModal";

export interface HomeProps {
  subscription: Subscription;
  isConnected: boolean;
  isVpnConnecting: boolean;
  // Counts connect attempts that failed after the service took them.
  failedAttempts?: number;
  // The VPN service does not answer: no tunnel can be up, connect starts it again.
  serviceStopped?: boolean;
  setIsConnected: (want: boolean) => Promise<void>;
  isLoggedIn: boolean;
  sessionSyncing: boolean;
  onTriggerAuth: () => void;
  guestTrialOffer: TrialOffer | null;
  exitCountryCode: string;
  nativeDownloadSpeed: string;
  nativeUploadSpeed: string;
  updateAvailable: boolean;
  latestVersion: string;
  releaseNotes: unknown;
  onInstallUpdate: () => Promise<string>;
  onTriggerRenew: () => void;
}

const SHORT_NAMES: Record<string, string> = {
  JP: "日本",
  KR: "韩国",
  HK: "香港",
  SG: "新加坡",
  US: "美国",
  DE: "德国",
  GB: "英国",
  CA: "加拿大",
  AU: "澳大利亚",
  TW: "台湾",
};

// A banner that is one big button answers Enter and Space as a button does.
const pressedAsButton = (action: () => void) => (event: KeyboardEvent) => {
  if (event.key !== "Enter" && event.key !== " ") return;
  event.preventDefault();
  action();
};

// The connected-time start is shared by every mount of the home view.
let connectedSince: number | null = null;
let forgetTimer: number | undefined;
const CONNECT_MIN_MS = 1500;
// The shown counts, told when the time starts again from nothing.
const restartListeners = new Set<() => void>();

// The connected time starts again from nothing (a connect the user asked for).
function restartConnectedTime(): void {
  connectedSince = Date.now();
  for (const listener of restartListeners) listener();
}

function useConnectedSeconds(isConnected: boolean): number {
  const [seconds, setSeconds] = useState(() => (isConnected && connectedSince ? Math.floor((Date.now() - connectedSince) / 1000) : 0));
  useEffect(() => {
    const restart = () => setSeconds(0);
    restartListeners.add(restart);
    return () => void restartListeners.delete(restart);
  }, []);
  useEffect(() => {
    if (!isConnected) {
      window.clearTimeout(forgetTimer);
      forgetTimer = window.setTimeout(() => {
        connectedSince = null;
        setSeconds(0);
      }, 5000);
      return;
    }
    window.clearTimeout(forgetTimer);
    if (connectedSince === null) connectedSince = Date.now();
    // Worked out afresh from the start time at every step of the pulses'
    // timer (a change of the second renders, the other steps change
    // nothing). A new second is put on the page in the step's own task
    // (flushSync), so it is drawn in the pulses' frame: left to React's
    // scheduling it would come a task later, in a frame of its own, and
    // that frame keeps WebKit's display refresh ticking for a while after.
    // Nobody sees the count while the page is hidden: the steps stop then,
    // and it is worked out again as soon as the page shows.
    let shown = -1;
    const tick = (inStep: boolean) => {
      const now = Math.max(0, Math.floor((Date.now() - (connectedSince ?? Date.now())) / 1000));
      if (now === shown) return;
      shown = now;
      if (inStep) flushSync(() => setSeconds(now));
      else setSeconds(now);
    };
    tick(false);
    return followSteps(() => tick(true));
  }, [isConnected]);
  return seconds;
}

// The connected time under the button. Its second changes on its own once a
// second: it is a component of its own so that only it renders then, not the
// whole home screen.
function ConnectedClock({ isConnected }: { isConnected: boolean }) {
  const { t } = useI18n();
  const seconds = useConnectedSeconds(isConnected);
  if (!isConnected) return null;
  const { days, clock } = connectedTime(seconds);
  return (
    <motion.div
      id="vpn-running-timer"
      initial={{ opacity: 0, scale: 0.9 }}
      animate={{ opacity: 1, scale: 1 }}
      className="flex items-center gap-2 font-mono text-sm"
    >
      <Clock className="h-4 w-4" />
      <span data-i18n-skip={days ? undefined : ""}>{days ? t("{days}天 {clock}", { days, clock }) : clock}</span>
    </motion.div>
  );
}

function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 60_000);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

function SpeedChart({ connected, speed, colour }: { connected: boolean; speed: string; colour: string }) {
  const [bars, setBars] = useState<number[]>(() => Array(7).fill(4));
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setBars((prev) => [...prev.slice(1), speedBarHeight(connected, speed)]);
  }, [connected, speed]);
  return (
    <div className="flex h-8 items-end gap-1" aria-hidden="true">
      {bars.map((h, i) => (
        <div key={i} className={`w-1.5 rounded-sm ${colour}`} style={{ height: `${h}%` }} data-bar-height={h} />
      ))}
    </div>
  );
}

export function HomeView(props: HomeProps) {
  const { t } = useI18n();
  const {
    subscription,
    isConnected,
    isVpnConnecting,
    isLoggedIn,
    sessionSyncing,
    guestTrialOffer,
    exitCountryCode,
    updateAvailable,
    latestVersion,
  } = props;
  const now = useMinuteClock();
  const [pending, setPending] = useState(false);
  const [forcedOff, setForcedOff] = useState(false);
  const requestRef = useRef(0);
  const [clicks] = useState(clickGrouper);
  const [updateOpen, setUpdateOpen] = useState(false);

  useEffect(() => {
    // A new poll state supersedes a cancelled request's forced "off".
    setForcedOff(false);
  }, [isConnected, isVpnConnecting]);

  // An attempt known to have failed shows the disconnected state at once,
  // without the connect's shortest time on screen, in the same paint as the
  // failure (a layout effect).
  const failuresSeen = useRef(props.failedAttempts);
  useLayoutEffect(() => {
    if (props.failedAttempts === failuresSeen.current) return;
    failuresSeen.current = props.failedAttempts;
    requestRef.current += 1;
    setPending(false);
  }, [props.failedAttempts]);

  const phase: "connected" | "connecting" | "off" = forcedOff
    ? "off"
    : isConnected
      ? "connected"
      : isVpnConnecting || pending
        ? "connecting"
        : "off";

  const total = subscription.totalTraffic;
  const used = subscription.usedTraffic;
  const needsPlan = isLoggedIn && (!subscription.hasPlan || (!(total > 0) && !subscription.accessEnabled));
  const usedUp = isLoggedIn && total > 0 && used >= total;
  const expiry = expiryStatus(subscription.expiryDate, now);
  const expired = expiry.kind === "expired";
  const trialShown = !isLoggedIn && guestTrialOffer && guestTrialOffer.enabled && guestTrialOffer.eligible;

  const onClick = async (event: MouseEvent) => {
    // The later presses of a double or triple click are part of the first
    // click: they neither cancel the connect the first started nor start
    // another, however late a busy page handles them.
    if (clicks.sameClick(event.nativeEvent)) return;
    if (phase === "connecting") {
      requestRef.current += 1;
      setPending(false);
      setForcedOff(true);
      props.setIsConnected(false).catch(() => undefined);
      return;
    }
    if (pending) return;
    const want = !isConnected;
    if (want && !isLoggedIn) {
      props.onTriggerAuth();
      return;
    }
    if (want && needsPlan) {
      props.onTriggerRenew();
      return;
    }
    const request = ++requestRef.current;
    const clickedAt = Date.now();
    setForcedOff(false);
    setPending(true);
    let failed = false;
    try {
      await props.setIsConnected(want);
    } catch {
      failed = true;
    }
    // A connect stays on screen for a moment at least; a failure known at
    // once shows the disconnected state with its alert at once.
    if (want && !failed) {
      const wait = CONNECT_MIN_MS - (Date.now() - clickedAt);
      if (wait > 0) await new Promise((resolve) => window.setTimeout(resolve, wait));
    }
    if (request !== requestRef.current) return;
    if (want && !failed) restartConnectedTime();
    setPending(false);
    if (!want) setForcedOff(true);
  };

  // ---- idle text ----
  let idle = "登录账号后即可连接";
  if (needsPlan) idle = "未开通套餐";
  else if (usedUp) idle = "本月流量已用完,升级套餐后可继续使用";
  else if (expired && isLoggedIn) idle = "套餐已到期,续费后可继续使用";
  else if (isLoggedIn) idle = "点击连接以保护您的隐私";
  else if (trialShown && guestTrialOffer!.trafficGb > 0)
    idle =
      guestTrialOffer!.durationHours > 0
        ? t("新人试用 {quota} / {hours} 小时 · 登录注册后即可连接", {
            quota: quotaText(guestTrialOffer!.trafficGb),
            hours: guestTrialOffer!.durationHours,
          })
        : t("新人试用 {quota} · 登录注册后即可连接", { quota: quotaText(guestTrialOffer!.trafficGb) });
  const message =
    phase === "connecting"
      ? "正在自动选择并验证可用线路，再次点击可取消"
      : phase === "connected"
        ? "您的网络连接已受保护"
        : props.serviceStopped
          ? "VPN 服务已停止，点击连接可重新启动"
          : !isLoggedIn && sessionSyncing
            ? "正在同步账号信息…"
            : idle;

  // ---- expiry badge ----
  let badge: { text: string; tone: string };
  if (trialShown) badge = { text: "注册后生效", tone: "text-primary bg-primary-container" };
  else if (needsPlan || !isLoggedIn)
    badge = {
      text: !isLoggedIn && sessionSyncing ? "同步中" : isLoggedIn ? "未开通" : "去登录",
      tone: "text-primary bg-primary-container",
    };
  else if (expired) badge = { text: "已到期", tone: "text-on-surface-variant bg-surface-container-high" };
  else if (usedUp) badge = { text: "流量已用尽", tone: "text-error bg-red-500/10" };
  else if (expiry.kind === "hours") badge = { text: "今日到期", tone: "text-caution bg-orange-500/10" };
  else if (expiry.kind === "days" && expiry.count <= 3)
    badge = { text: t("剩余 {count} 天", { count: expiry.count }), tone: "text-warning bg-amber-500/10" };
  else if (expiry.kind === "days" && expiry.count <= 30)
    badge = { text: t("剩余 {count} 天", { count: expiry.count }), tone: "text-on-surface-variant bg-surface-container-high" };
  else if (expiry.kind === "days") badge = { text: t("至 {date}", { date: localDate(expiry.at) }), tone: "text-on-surface-variant bg-surface-container-high" };
  else badge = { text: "长期有效", tone: "text-on-surface-variant bg-surface-container-high" };
  const badgeOpensAuth = !isLoggedIn && !trialShown && !sessionSyncing;

  // ---- traffic bar ----
  const inactive = (!isLoggedIn && !guestTrialOffer) || needsPlan || (!isLoggedIn && sessionSyncing);
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  const barState = inactive ? "inactive" : expired ? "expired" : percent >= 100 ? "exhausted" : percent >= 80 ? "warning" : "normal";
  const barColour = {
    normal: "bg-primary",
    warning: "bg-amber-500",
    exhausted: "bg-red-500",
    expired: "bg-slate-400",
    inactive: "bg-slate-400",
  }[barState];
  const barWidth = barState === "expired" && total > 0 ? 100 : percent;
  const usedText = inactive ? "--" : usedUp ? null : quotaText(used);
  const totalText = inactive ? "--" : quotaText(total);

  const exitName = (() => {
    const code = (exitCountryCode ?? "").trim().toUpperCase();
    return SHORT_NAMES[code] ?? code;
  })();

  const accessBanner = isLoggedIn && (usedUp || expired);
  const ring = phase === "connected" ? "bg-emerald-500/40" : "bg-amber-500/40";
  const button =
    phase === "connected"
      ? "bg-success-fill hover:bg-emerald-800 text-white"
      : phase === "connecting"
        ? "bg-warning-fill text-white"
        : "bg-primary-container text-on-primary-container";

  return (
    <div className="flex flex-col gap-4">
      {accessBanner && (
        <div
          id="access-guide-banner"
          role="button"
          tabIndex={0}
          onClick={props.onTriggerRenew}
          onKeyDown={pressedAsButton(props.onTriggerRenew)}
          className="flex cursor-pointer items-center gap-3 rounded-2xl border border-amber-500/40 bg-amber-500/10 px-4 py-3 text-warning"
        >
          {usedUp ? <Gauge className="h-5 w-5 shrink-0" /> : <CalendarClock className="h-5 w-5 shrink-0" />}
          <span className="flex-1 text-sm font-bold">{usedUp ? "本月流量已用完" : "您的服务套餐已过期"}</span>
          <span className="rounded-lg bg-warning-fill px-3 py-1 text-xs font-bold text-white">{usedUp ? "去升级" : "去续费"}</span>
        </div>
      )}
      {!accessBanner && updateAvailable && (
        <div
          id="update-alert-banner"
          role="button"
          tabIndex={0}
          onClick={() => setUpdateOpen(true)}
          onKeyDown={pressedAsButton(() => setUpdateOpen(true))}
          className="flex cursor-pointer items-center gap-3 rounded-2xl border border-primary/30 bg-primary-container px-4 py-3"
        >
          <Smartphone className="h-5 w-5 shrink-0 text-primary" />
          <span className="flex-1 text-sm font-bold">
            {"发现新版本 "}
            <span data-i18n-skip="">{latestVersion}</span>
          </span>
          <span className="rounded-lg bg-primary px-3 py-1 text-xs font-bold text-white">更新</span>
        </div>
      )}

      <div id="main-connect-controller" className="flex flex-col items-center gap-3 pt-4">
        <div className="relative flex h-52 w-52 items-center justify-center">
          {phase !== "off" && (
            <>
              <span ref={pulse} className={`pulse-ring absolute h-48 w-48 rounded-full ${ring}`} />
              <span ref={laterPulse} className={`pulse-ring absolute h-52 w-52 rounded-full ${ring}`} />
            </>
          )}
          <button
            id="vpn-toggle-btn"
            type="button"
            onMouseDown={(event) => clicks.pressed(event.nativeEvent)}
            onClick={onClick}
            aria-busy={phase === "connecting"}
            data-phase={phase}
            // Set while the button's own request settles, when a click is ignored.
            data-settling={pending ? "true" : undefined}
            className={`relative z-10 flex h-44 w-44 flex-col items-center justify-center gap-2 rounded-full text-base font-bold shadow-xl transition-colors ${button}`}
          >
            {phase === "connecting" ? (
              <RefreshCw className="h-12 w-12 animate-spin" />
            ) : (
              <Power className={`h-12 w-12 ${phase === "connected" ? "scale-110" : ""}`} />
            )}
            <span>{phase === "connecting" ? "连接中" : phase === "connected" ? "已连接" : "连接"}</span>
          </button>
        </div>
        <p id="vpn-status-message" className="text-center text-sm text-on-surface-variant">
          {message}
        </p>
        <ConnectedClock isConnected={isConnected} />
      </div>

      <div id="smart-connection-card" className="flex items-center gap-3 rounded-2xl border border-outline-variant bg-surface p-4">
        <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-primary-container text-primary">
          <ShieldCheck className="h-5 w-5" />
        </div>
        <div className="min-w-0 flex-1">
          <p className="text-sm font-bold">智能连接</p>
          <p className="text-xs break-words text-on-surface-variant">
            {phase === "connected" ? (
              exitName ? (
                // One text node, so the page's translation layer sees the whole sentence.
                `当前出口 · ${exitName}`
              ) : (
                "安全出口已验证"
              )
            ) : phase === "connecting" ? (
              "正在选择安全出口"
            ) : (
              "自动选择当前网络的可用线路"
            )}
          </p>
        </div>
        <span
          className={`shrink-0 rounded-full px-3 py-1 text-xs font-bold ${
            phase === "connected"
              ? "bg-emerald-500/15 text-success"
              : phase === "connecting"
                ? "bg-amber-500/15 text-warning"
                : "bg-surface-container-high text-on-surface-variant"
          }`}
        >
          {phase === "connected" ? "已保护" : phase === "connecting" ? "验证中" : "待连接"}
        </span>
      </div>

      <div id="traffic-usage-card" className="rounded-2xl border border-outline-variant bg-surface p-4">
        <div className="flex items-center justify-between gap-2">
          <p className="text-sm font-bold">
            {!isLoggedIn ? (guestTrialOffer ? guestTrialOffer.planName || "新人试用套餐" : "新人试用套餐") : "当前套餐"}
          </p>
          {badgeOpensAuth ? (
            <button
              id="expiry-badge"
              type="button"
              onClick={props.onTriggerAuth}
              className={`rounded-full px-3 py-1 text-xs font-bold whitespace-nowrap ${badge.tone}`}
            >
              {badge.text}
            </button>
          ) : (
            <span id="expiry-badge" className={`rounded-full px-3 py-1 text-xs font-bold whitespace-nowrap ${badge.tone}`}>
              {badge.text}
            </span>
          )}
        </div>
        <div className="mt-3 flex justify-between font-mono text-xs">
          <span id="traffic-used-text" className={usedText === null ? "font-bold text-error" : ""}>
            {usedText === null ? "已用尽" : t("{count} 已用", { count: usedText })}
          </span>
          <span id="traffic-total-text">{t("{count} 总计", { count: totalText })}</span>
        </div>
        <div className="mt-2 h-2.5 overflow-hidden rounded-full bg-surface-container-high">
          <div
            id="traffic-usage-bar"
            data-state={barState}
            className={`h-full rounded-full transition-all ${barColour}`}
            style={{ width: `${barWidth}%` }}
          />
        </div>
      </div>

      <div id="realtime-traffic-cards" className="grid grid-cols-2 gap-3">
        {[
          { id: "stats-download-card", Icon: ArrowDown, label: "实时下载", speed: props.nativeDownloadSpeed, tone: "text-primary", bar: "bg-primary" },
          { id: "stats-upload-card", Icon: ArrowUp, label: "实时上传", speed: props.nativeUploadSpeed, tone: "text-secondary", bar: "bg-secondary" },
        ].map(({ id, Icon, label, speed, tone, bar }) => (
          <div key={id} id={id} className="rounded-2xl border border-outline-variant bg-surface p-4">
            <div className="flex items-center justify-between">
              <Icon className={`h-5 w-5 ${tone}`} />
              <SpeedChart connected={isConnected} speed={speed} colour={bar} />
            </div>
            <p className="mt-2 font-mono text-base font-bold" data-i18n-skip="">
              {isConnected ? speed : "0 B/s"}
            </p>
            <p className="text-xs text-on-surface-variant">{label}</p>
          </div>
        ))}
      </div>

      <UpdateModal
        open={updateOpen}
        subtitle={
          latestVersion ? (
            <>
              {"发现最新版本 "}
              <span data-i18n-skip="">{latestVersion}</span>
            </>
          ) : (
            "可用更新"
          )
        }
        notes={props.releaseNotes}
        onClose={() => setUpdateOpen(false)}
        onInstallUpdate={props.onInstallUpdate}
      />
    </div>
  );
}
