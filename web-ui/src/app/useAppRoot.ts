// The application root's state: every command the page calls, every poll and
// timer, and what each answer means. The screens only render it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, type BridgeResponse } from "../bridge/invoke";
import {
  accountModel,
  aiEgressOfPayload,
  aiEgressView,
  BUILT_IN_TRIAL,
  catalogTrialOffer,
  guestPlaceholder,
  isUnnamedDevice,
  unnamedDevice,
  signedOutPlaceholder,
  type AiEgressView,
  type Subscription,
  type TrialOffer,
} from "../lib/account";
import { CommandError, failureOf } from "../lib/failure";
import { expiryStatus, speedText } from "../lib/format";
import { chooseLine, WAITING_LINE, type LineRecord } from "../lib/lines";
import { sessionInvalidCode } from "../lib/session";
import { KEYS, readKey, rememberedEmail, removeKey, storageUsable, writeKey } from "../lib/storage";
import { isFailureText, toastDuration } from "../lib/toast";
import { satisfies } from "../lib/version";
import { DEBUG_BUILD } from "../lib/build";
import { useI18n } from "./i18n";
import { diagnosticReport } from "../lib/diagnostic";

export type Tab = "home" | "settings" | "account" | "auth";
export type Skin = "light" | "cosmic";

export interface UpdateState {
  available: boolean;
  forceUpdate: boolean;
  latestVersion: string;
  currentVersion: string;
  notes: unknown;
}

export interface Device {
  id: string;
  name: string;
  type: string;
  status: string;
  current: boolean;
  removable: boolean;
}

export interface LoginOutcome {
  deviceLimitExceeded: boolean;
  limit?: number;
  used?: number;
  retryToken?: string;
}

export const STATUS_POLL_MS = 1000;
export const DEVICE_POLL_MS = 5000;
export const REFRESH_MS = 30_000;
export const UPDATE_CHECK_MS = 15 * 60_000;
export const RULE_PACK_MS = 6 * 60 * 60_000;

const text = (v: unknown) => (typeof v === "string" ? v : "");
const errorText = (err: unknown) => (typeof err === "string" ? err : err instanceof Error ? err.message : "");
const modeName = (mode: string) => (mode === "global" ? "全局模式" : "规则模式");
// Shown when a connect was accepted; it goes as soon as the attempt ends.
const CONNECTING_TOAST = "正在自动选择并验证安全出口";

function storedUpdateState(): UpdateState {
  const off: UpdateState = { available: false, forceUpdate: false, latestVersion: "", currentVersion: "", notes: undefined };
  const raw = readKey(KEYS.forceUpdate);
  if (!raw) return off;
  try {
    const parsed = JSON.parse(raw);
    const latest = typeof parsed?.latestVersion === "string" ? parsed.latestVersion.trim() : "";
    return latest ? { ...off, available: true, forceUpdate: true, latestVersion: latest } : off;
  } catch {
    return off;
  }
}

export function useAppRoot() {
  // Toasts that fill values into a text are translated before the values go
  // in: the document layer only knows the text with its placeholders. A ref,
  // so callbacks made once still translate into the language of the moment.
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const initial = useMemo(() => {
    const email = rememberedEmail();
    const accountSeen = readKey(KEYS.accountSeen) === "true";
    return { email, accountSeen, skin: (readKey(KEYS.skin) === "cosmic" ? "cosmic" : "light") as Skin };
  }, []);

  // ---- state ----
  const [isLoggedIn, setLoggedInState] = useState(false);
  const [sessionSyncing, setSessionSyncing] = useState(initial.email !== "");
  const [syncFailed, setSyncFailed] = useState(false);
  const [currentTab, setCurrentTab] = useState<Tab>("home");
  const [preAuthTab, setPreAuthTab] = useState<Tab>("home");
  const [initialShowRenew, setInitialShowRenew] = useState(false);
  const [nodes, setNodes] = useState<LineRecord[]>([]);
  const [selectedNode, setSelectedNode] = useState<LineRecord>(WAITING_LINE);
  const [isConnected, setConnectedState] = useState(false);
  const [isVpnConnecting, setVpnConnecting] = useState(false);
  const [exitCountryCode, setExitCountryCode] = useState("");
  const [nativeDownloadSpeed, setDownloadSpeed] = useState("0 B/s");
  const [nativeUploadSpeed, setUploadSpeed] = useState("0 B/s");
  const [lastLoginEmail, setLastLoginEmail] = useState(initial.email);
  const [guestTrialOffer, setGuestTrialOffer] = useState<TrialOffer | null>(initial.accountSeen ? null : BUILT_IN_TRIAL);
  const [guestReady, setGuestReady] = useState(false);
  const [initialUpdateCheckPending, setInitialUpdateCheckPending] = useState(true);
  const [update, setUpdate] = useState<UpdateState>(storedUpdateState);
  const [proxyMode, setProxyModeState] = useState("rule");
  const [routeModeApplying, setRouteModeApplying] = useState(false);
  const [countryPreference, setCountryPreferenceState] = useState("");
  const [countryPreferenceApplying, setCountryPreferenceApplying] = useState(false);
  const [aiEgress, setAiEgressState] = useState<AiEgressView | null>(null);
  const [aiEgressApplying, setAiEgressApplying] = useState(false);
  const [aiEgressSyncError, setAiEgressSyncError] = useState("");
  const [aiEgressRefreshing, setAiEgressRefreshing] = useState(false);
  const [identity, setIdentity] = useState("");
  const [autoUpdate, setAutoUpdateState] = useState(true);
  const [startOnBoot, setStartOnBootState] = useState(false);
  const [skin, setSkinState] = useState<Skin>(initial.skin);
  const [subscription, setSubscriptionState] = useState<Subscription>(
    initial.accountSeen ? signedOutPlaceholder() : guestPlaceholder(),
  );
  const [devices, setDevices] = useState<Device[]>([]);
  const [deviceLimit, setDeviceLimit] = useState(0);
  const [dedicatedGrants, setDedicatedGrants] = useState<any[]>([]);
  const [dedicatedProducts, setDedicatedProducts] = useState<any[]>([]);
  const [commerceSettings, setCommerceSettings] = useState<any>(undefined);
  const [toast, setToast] = useState<{ text: string; serial: number; failed: boolean } | null>(null);
  // Nothing answers for the VPN service (its status says "unavailable").
  const [serviceStopped, setServiceStopped] = useState(false);
  // The signed-in account shown is the one remembered from an earlier run.
  const [accountCached, setAccountCached] = useState(false);

  // ---- synchronous mirrors for timers and late answers ----
  const loggedInRef = useRef(false);
  const accountSeenRef = useRef(initial.accountSeen);
  const sessionSyncingRef = useRef(initial.email !== "");
  const subscriptionRef = useRef(subscription);
  const selectedRef = useRef(selectedNode);
  const tabRef = useRef<Tab>("home");
  const preAuthRef = useRef<Tab>("home");
  const epochRef = useRef(0);
  const identityRef = useRef("");
  const aiEgressRef = useRef<AiEgressView | null>(null);
  const generationRef = useRef(0);
  const refreshRef = useRef<Promise<void> | null>(null);
  const lastReasonRef = useRef<string | null>(null);
  const sessionLostRef = useRef(false);
  const toastTimer = useRef<number | undefined>(undefined);
  const sampleRef = useRef<{ down: number; up: number; at: number } | null>(null);
  const updateRef = useRef(update);
  const proxyRef = useRef(proxyMode);
  const routeBusy = useRef(false);
  const countryRef = useRef(countryPreference);
  const countryBusy = useRef(false);
  const aiBusy = useRef(false);
  const connectedRef = useRef(false);
  const devicesBusy = useRef(false);
  const statusPolls = useRef(0);
  const connectingToastAfter = useRef(Number.MAX_SAFE_INTEGER);
  const accountCachedRef = useRef(false);

  subscriptionRef.current = subscription;
  selectedRef.current = selectedNode;
  tabRef.current = currentTab;
  preAuthRef.current = preAuthTab;
  updateRef.current = update;
  connectedRef.current = isConnected;

  const setLoggedIn = (v: boolean) => {
    loggedInRef.current = v;
    setLoggedInState(v);
  };
  const endSessionSyncing = () => {
    sessionSyncingRef.current = false;
    setSessionSyncing(false);
  };
  const setAiEgress = (v: AiEgressView | null) => {
    aiEgressRef.current = v;
    setAiEgressState(v);
  };
  const takeAiEgress = (v: AiEgressView) => {
    setAiEgress(v);
    generationRef.current += 1;
    setAiEgressSyncError("");
  };
  const setSubscription = useCallback((s: Subscription) => {
    subscriptionRef.current = s;
    setSubscriptionState(s);
  }, []);
  const applyLines = (list: LineRecord[], selected: LineRecord) => {
    setNodes(list);
    setSelectedNode(selected);
    selectedRef.current = selected;
  };
  const markAccountSeen = () => {
    accountSeenRef.current = true;
    writeKey(KEYS.accountSeen, "true");
  };
  const rememberEmail = (email: string) => {
    setLastLoginEmail(email);
    writeKey(KEYS.lastLoginEmail, email);
    removeKey(KEYS.legacyLoginEmail);
  };

  const triggerGlobalNotification = useCallback((message: string, failed = false) => {
    const shown = String(message ?? "");
    const failure = failed || isFailureText(shown);
    window.clearTimeout(toastTimer.current);
    setToast((prev) => ({ text: shown, serial: (prev?.serial ?? 0) + 1, failed: failure }));
    toastTimer.current = window.setTimeout(() => setToast(null), toastDuration(shown, failure));
  }, []);
  const dismissConnectingToast = () =>
    setToast((prev) => (prev && prev.text === CONNECTING_TOAST ? null : prev));

  // ---- session loss: one sign-out and one reload per page load ----
  const handleSessionInvalid = useCallback((err: unknown): boolean => {
    if (!sessionInvalidCode(err)) return false;
    if (!sessionLostRef.current) {
      sessionLostRef.current = true;
      removeKey(KEYS.accountCache);
      invoke("logout")
        .catch(() => undefined)
        .finally(() => window.location.reload());
    }
    return true;
  }, []);

  const resetAiEgress = () => {
    epochRef.current += 1;
    setAiEgress(null);
    setAiEgressSyncError("");
    setAiEgressRefreshing(false);
    refreshRef.current = null;
  };

  // ---- accepting an account payload ----
  const acceptPayload = (app: any, fromForm = false, fromCache = false): boolean => {
    const m = accountModel(app);
    if (!m) return false;
    if (!fromCache && accountCachedRef.current) {
      // The service answered after all: its account replaces the remembered one.
      accountCachedRef.current = false;
      setAccountCached(false);
      setSyncFailed(false);
    }
    if (m.identity !== identityRef.current) {
      resetAiEgress();
      identityRef.current = m.identity;
      setIdentity(m.identity);
    }
    const view = aiEgressOfPayload(app);
    if (view) takeAiEgress(view);
    endSessionSyncing();
    const wasLoggedIn = loggedInRef.current;
    setLoggedIn(m.loggedIn);
    if (!m.loggedIn) {
      setGuestTrialOffer(accountSeenRef.current ? null : BUILT_IN_TRIAL);
      setSubscription(accountSeenRef.current ? signedOutPlaceholder() : guestPlaceholder());
      setDevices([]);
      setDeviceLimit(0);
      setDedicatedGrants([]);
      setDedicatedProducts(m.dedicatedProducts);
      setCommerceSettings(m.commerceSettings);
      setGuestReady(true);
      lastReasonRef.current = null;
      return true;
    }
    markAccountSeen();
    if (fromCache) {
      accountCachedRef.current = true;
      setAccountCached(true);
    } else {
      writeKey(KEYS.accountCache, JSON.stringify({ email: text(app?.user?.email).trim(), app }));
    }
    setGuestTrialOffer(null);
    setSubscription(m.subscription);
    setDedicatedGrants(m.dedicatedGrants);
    setDedicatedProducts(m.dedicatedProducts);
    setCommerceSettings(m.commerceSettings);
    if (m.nodes.length) applyLines(m.nodes, m.selectedNode);
    if (!m.subscription.accessEnabled && m.nodes.length === 0) {
      setConnectedState(false);
      setVpnConnecting(false);
      invoke("toggle_vpn", { connected: false }).catch(() => undefined);
      const reason = m.subscription.disabledReason || "订阅到期或流量不足，请续费后再连接";
      if (lastReasonRef.current !== reason) {
        lastReasonRef.current = reason;
        triggerGlobalNotification(reason, true);
      }
    } else {
      lastReasonRef.current = null;
    }
    if (!wasLoggedIn && !fromForm && tabRef.current === "auth") {
      const back = preAuthRef.current === "auth" ? "home" : preAuthRef.current;
      setCurrentTab(back);
      tabRef.current = back;
      triggerGlobalNotification("登录状态已恢复，无需重新登录");
    }
    return true;
  };

  // ---- guest catalog ----
  const applyCatalog = (data: any) => {
    const d = data && typeof data === "object" ? data : {};
    const { nodes: list, selected } = chooseLine(d.connection?.lines, d.connection?.recommendedLineId);
    if (list.length) applyLines(list, selected);
    const offer = catalogTrialOffer(d.commerce?.trialOffer, accountSeenRef.current);
    setGuestTrialOffer(offer);
    if (!loggedInRef.current) setSubscription(offer ? guestPlaceholder(offer) : signedOutPlaceholder());
  };

  const forcePending = update.available && update.forceUpdate;
  useEffect(() => {
    if (!guestReady || initialUpdateCheckPending || forcePending || isLoggedIn) return;
    setGuestReady(false);
    invoke("catalog")
      .then((r) => applyCatalog(r.ok ? r.data : {}))
      .catch(() => {
        window.setTimeout(() => setGuestReady(true), 20_000);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [guestReady, initialUpdateCheckPending, forcePending, isLoggedIn]);

  // The service could not be reached at start: the account signed in on
  // this machine is shown as it was last seen, beside the sync warning.
  const showCachedAccount = () => {
    const email = rememberedEmail().trim();
    if (!email) return;
    try {
      const cached = JSON.parse(readKey(KEYS.accountCache) ?? "null");
      if (cached && typeof cached.email === "string" && cached.email.toLowerCase() === email.toLowerCase()) {
        acceptPayload(cached.app, false, true);
      }
    } catch {
      /* nothing usable remembered */
    }
  };

  // ---- restore watcher ----
  const restore = useRef({ inFlight: false, finished: false, attempt: 0, failures: 0 });
  const attemptRestore = useCallback(() => {
    const w = restore.current;
    if (w.inFlight || w.finished) return;
    w.inFlight = true;
    w.attempt += 1;
    const attempt = w.attempt;
    const epoch = epochRef.current;
    invoke("ready")
      .then((r) => {
        if (attempt !== w.attempt || epoch !== epochRef.current) return;
        if (!r.ok) throw failureOf(r, "登录状态读取失败");
        if (!(r.app && acceptPayload(r.app))) {
          endSessionSyncing();
          setGuestReady(true);
        }
        w.finished = true;
        setSyncFailed(false);
      })
      .catch((err) => {
        if (attempt !== w.attempt || epoch !== epochRef.current) return;
        if (handleSessionInvalid(err)) {
          w.finished = true;
          return;
        }
        setSyncFailed(true);
        if (!loggedInRef.current) showCachedAccount();
        endSessionSyncing();
        w.failures += 1;
        if (w.failures === 1) window.setTimeout(() => attemptRestore(), 1500);
      })
      .finally(() => {
        if (attempt === w.attempt) w.inFlight = false;
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- updates ----
  const setUpdateState = (next: UpdateState) => {
    updateRef.current = next;
    setUpdate(next);
  };
  const takeCheckAnswer = (r: BridgeResponse) => {
    const d = r.data && typeof r.data === "object" ? r.data : {};
    const prev = updateRef.current;
    const available = Boolean(d.available);
    const forceUpdate = available && Boolean(d.forceUpdate);
    const latestVersion = text(d.latestVersion) || prev.latestVersion;
    const currentVersion = text(d.currentVersion) || prev.currentVersion;
    const next = { available, forceUpdate, latestVersion, currentVersion, notes: d.manifest?.notes };
    if (forceUpdate && latestVersion) writeKey(KEYS.forceUpdate, JSON.stringify({ latestVersion }));
    else removeKey(KEYS.forceUpdate);
    setUpdateState(next);
    return next;
  };
  const applyCurrentVersion = (current: string) => {
    const prev = updateRef.current;
    if (prev.forceUpdate && satisfies(current, prev.latestVersion)) {
      removeKey(KEYS.forceUpdate);
      setUpdateState({ ...prev, available: false, forceUpdate: false, currentVersion: current });
    } else {
      setUpdateState({ ...prev, currentVersion: current });
    }
  };
  const automaticCheck = useCallback(() => {
    invoke("check_update")
      .then((r) => {
        if (r.ok) takeCheckAnswer(r);
      })
      .catch(() => undefined)
      .finally(() => setInitialUpdateCheckPending(false));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onCheckUpdate = useCallback(async (): Promise<string> => {
    const r = await invoke("check_update");
    if (!r.ok) throw failureOf(r, "检查更新失败");
    const next = takeCheckAnswer(r);
    return next.available
      ? `发现新版本 ${next.latestVersion}，点击确认即可在客户端内更新并重启。`
      : `当前已是最新版本 (${next.currentVersion})`;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onInstallUpdate = useCallback(async (): Promise<string> => {
    const r = await invoke("install_update");
    if (!r.ok) throw failureOf(r, "更新失败");
    return text(r.message) || "已开始更新";
  }, []);

  const onRunNetworkDiagnostic = useCallback(async (): Promise<string> => {
    const r = await invoke("network_diagnostic");
    if (!r.ok) throw failureOf(r, "网络诊断失败");
    return diagnosticReport(r.data, text(r.message));
  }, []);

  // ---- devices ----
  const loadDevices = useCallback(async () => {
    if (!loggedInRef.current || devicesBusy.current) return;
    devicesBusy.current = true;
    try {
      const r = await invoke("app_devices");
      if (!r.ok) throw failureOf(r, "读取设备列表失败");
      const list = Array.isArray(r.data?.devices) ? r.data.devices : [];
      setDevices(
        list
          .map((d: any) => {
            const id = d?.id === undefined || d?.id === null ? "" : String(d.id);
            const name = typeof d?.name === "string" ? d.name.trim() : "";
            return {
              id,
              name: name || unnamedDevice(id),
              type: "mobile",
              status: "",
              current: Boolean(d?.current),
              removable: Boolean(d?.removable),
            };
          })
          .filter((d: Device) => d.id !== ""),
      );
      const limit = Number(r.data?.limit);
      setDeviceLimit(Number.isFinite(limit) ? Math.max(0, limit) : 0);
    } catch (err) {
      handleSessionInvalid(err);
    } finally {
      devicesBusy.current = false;
    }
  }, [handleSessionInvalid]);

  const onRemoveDevice = useCallback(
    async (device: Device) => {
      const r = await invoke("remove_device", { id: device.id });
      if (!r.ok) throw failureOf(r, "移除设备失败");
      await loadDevices();
      const tr = tRef.current;
      triggerGlobalNotification(
        tr(r.data?.alreadyRemoved ? "设备「{device}」不在当前账号下，未做任何改动" : "设备「{device}」已移除", {
          device: isUnnamedDevice(device.name) ? tr(device.name) : device.name,
        }),
      );
    },
    [loadDevices, triggerGlobalNotification],
  );

  // ---- account refresh and AI egress ----
  const refreshAccount = useCallback((manual: boolean): Promise<void> => {
    if (!loggedInRef.current) {
      setAiEgressSyncError("请先登录后再获取 AI 线路");
      return Promise.resolve();
    }
    if (manual) setAiEgressRefreshing(true);
    if (refreshRef.current) return refreshRef.current;
    const epoch = epochRef.current;
    const generation = generationRef.current;
    const holder: { run?: Promise<void> } = {};
    const run: Promise<void> = (async () => {
      try {
        const r = await invoke("refresh");
        if (epoch !== epochRef.current) return;
        if (!r.ok) throw failureOf(r, "登录状态刷新失败");
        if (generationRef.current === generation) acceptPayload(r.app);
        if (!aiEgressRef.current) throw new CommandError("AI 线路暂时获取失败，请重试");
      } catch (err) {
        if (epoch !== epochRef.current) return;
        handleSessionInvalid(err);
        if (generationRef.current === generation && !aiEgressRef.current) {
          const msg = errorText(err);
          setAiEgressSyncError(/timeout/i.test(msg) || msg.includes("超时") ? "获取 AI 线路超时，请重试" : "AI 线路暂时获取失败，请重试");
        }
      } finally {
        if (refreshRef.current === holder.run) {
          refreshRef.current = null;
          setAiEgressRefreshing(false);
        }
      }
    })();
    holder.run = run;
    refreshRef.current = run;
    return run;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onRetryAiEgress = useCallback(() => refreshAccount(true), [refreshAccount]);

  const onAiEgressChange = useCallback(
    async (raw: string) => {
      const code = (raw ?? "").trim().replace(/[a-z]/g, (c) => c.toUpperCase());
      if (aiBusy.current) return;
      if (code === (aiEgressRef.current?.preferCountry ?? "")) return;
      aiBusy.current = true;
      setAiEgressApplying(true);
      const epoch = epochRef.current;
      const apply = async (): Promise<{ ok: boolean; message: string; view: AiEgressView | null }> => {
        try {
          const r = await invoke("set_ai_egress", { countryCode: code, country_code: code });
          if (!r.ok) {
            handleSessionInvalid(failureOf(r, "AI 线路切换失败"));
            return { ok: false, message: "", view: null };
          }
          return { ok: true, message: text(r.message), view: aiEgressView(r.data?.aiEgress) };
        } catch (err) {
          handleSessionInvalid(err);
          return { ok: false, message: "", view: null };
        }
      };
      const readBack = async (): Promise<AiEgressView | null> => {
        try {
          const r = await invoke("refresh");
          if (!r.ok) {
            handleSessionInvalid(failureOf(r, "登录状态刷新失败"));
            return null;
          }
          return aiEgressOfPayload(r.app);
        } catch {
          return null;
        }
      };
      try {
        let outcome: { message: string; view: AiEgressView | null; failed?: boolean };
        const first = await apply();
        if (first.ok) {
          outcome = { message: first.message || "AI 线路已更新", view: first.view };
        } else {
          const read = await readBack();
          if (!read) outcome = { message: "AI 线路切换结果未确认，请稍后刷新查看", view: null, failed: true };
          else if (read.preferCountry.toUpperCase() !== code)
            outcome = { message: "AI 线路没有切换成功，当前选择未变，请重试", view: read, failed: true };
          else {
            const again = await apply();
            outcome = again.ok
              ? { message: again.message || "AI 线路已更新", view: again.view ?? read }
              : { message: "AI 线路已保存，断开后重新连接即可生效", view: read };
          }
        }
        if (epoch === epochRef.current) {
          if (outcome.view) takeAiEgress(outcome.view);
          triggerGlobalNotification(outcome.message, outcome.failed);
        }
      } finally {
        aiBusy.current = false;
        setAiEgressApplying(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [handleSessionInvalid, triggerGlobalNotification],
  );

  // ---- connect and disconnect ----
  const setIsConnected = useCallback(
    async (want: boolean) => {
      const sub = subscriptionRef.current;
      const expired = () => expiryStatus(subscriptionRef.current.expiryDate, Date.now()).kind === "expired";
      const expiredText = () => (loggedInRef.current ? "套餐已到期，请先订阅后再连接" : "体验已结束，注册后可继续使用");
      if (want && !loggedInRef.current) {
        setConnectedState(false);
        setVpnConnecting(false);
        onTriggerAuthRef.current();
        return;
      }
      if (want && !sub.accessEnabled) {
        setConnectedState(false);
        setVpnConnecting(false);
        triggerGlobalNotification(sub.disabledReason || "订阅到期或流量不足，请续费后再连接", true);
        return;
      }
      if (want && expired()) {
        setConnectedState(false);
        triggerGlobalNotification(expiredText(), true);
        return;
      }
      if (want) setVpnConnecting(true);
      const id = selectedRef.current.id;
      try {
        const r = await invoke("toggle_vpn", { connected: want, line_id: id, lineId: id });
        if (!r.ok) throw failureOf(r, "连接失败");
        if (want) {
          setConnectedState(false);
          setVpnConnecting(true);
          connectingToastAfter.current = statusPolls.current;
          triggerGlobalNotification(CONNECTING_TOAST);
        } else {
          setConnectedState(false);
          setVpnConnecting(false);
          triggerGlobalNotification(text(r.message) || "已断开网络保护");
        }
      } catch (err) {
        setConnectedState(false);
        setVpnConnecting(false);
        // A rejected call carries what failed (the VPN service not answering,
        // for one): that is shown, not a pointer to a log the user cannot open.
        const base = errorText(err) || "连接失败，请检查日志";
        let shown = base;
        if (!/到期|用完|订阅|流量/.test(base)) {
          if (!subscriptionRef.current.accessEnabled)
            shown = subscriptionRef.current.disabledReason || "订阅到期或流量不足，请续费后再连接";
          else if (expired()) shown = expiredText();
        }
        triggerGlobalNotification(shown, true);
        handleSessionInvalid(err);
        throw err;
      }
    },
    [handleSessionInvalid, triggerGlobalNotification],
  );

  // ---- tabs ----
  const onTriggerAuth = useCallback(() => {
    if (sessionSyncingRef.current && !loggedInRef.current) {
      triggerGlobalNotification("正在恢复登录状态，请稍候");
      return;
    }
    const from = tabRef.current === "auth" ? "home" : tabRef.current;
    setPreAuthTab(from);
    preAuthRef.current = from;
    setCurrentTab("auth");
    tabRef.current = "auth";
  }, [triggerGlobalNotification]);
  const onTriggerAuthRef = useRef(onTriggerAuth);
  onTriggerAuthRef.current = onTriggerAuth;

  const goTab = useCallback(
    (tab: Tab) => {
      if (tab === "account" && !loggedInRef.current) {
        onTriggerAuth();
        return;
      }
      setCurrentTab(tab);
      tabRef.current = tab;
    },
    [onTriggerAuth],
  );
  const onAuthBack = useCallback(() => {
    setCurrentTab(preAuthRef.current);
    tabRef.current = preAuthRef.current;
  }, []);
  const onTriggerRenew = useCallback(() => {
    setInitialShowRenew(true);
    setCurrentTab("account");
    tabRef.current = "account";
  }, []);
  const onRenewClosed = useCallback(() => setInitialShowRenew(false), []);

  // ---- sign-in and sign-out ----
  const onSendLoginCode = useCallback(async (email: string): Promise<string | undefined> => {
    const r = await invoke("request_register_code", { payload: { email } });
    if (!r.ok) throw failureOf(r, "发送验证码失败");
    const code = r.data?.debugCode;
    return DEBUG_BUILD && typeof code === "string" && code ? code : undefined;
  }, []);

  const onLoginSuccess = useCallback(
    async (email: string, code: string, retryToken = ""): Promise<LoginOutcome> => {
      try {
        const r = await invoke("login", { payload: { email, code, deviceLimitRetryToken: retryToken ?? "" } });
        if (!r.ok) {
          const d = r.data && typeof r.data === "object" ? r.data : {};
          if (d.deviceLimitExceeded) {
            const limit = Number(d.limit) || 5;
            const used = Number(d.used) || limit || 5;
            return {
              deviceLimitExceeded: true,
              limit,
              used,
              retryToken: text(d.deviceLimitRetryToken) || retryToken || "",
            };
          }
          triggerGlobalNotification(text(r.message).trim() || "登录失败", true);
          return { deviceLimitExceeded: false };
        }
        const trimmed = email.trim();
        markAccountSeen();
        rememberEmail(trimmed);
        const back = preAuthRef.current === "auth" ? "home" : preAuthRef.current;
        setCurrentTab(back);
        tabRef.current = back;
        acceptPayload(r.app, true);
        const claim = r.app?.commerce?.trialClaim;
        const tr = tRef.current;
        if (claim?.granted) triggerGlobalNotification("账号注册成功，免费体验已生效。");
        else if (claim?.requested)
          triggerGlobalNotification(tr("账号注册成功，但免费体验尚未发放：{reason}", { reason: tr(text(claim.reason) || "请稍后重新登录") }));
        else triggerGlobalNotification(tr("欢迎回来！账号 {email} 已登录", { email: trimmed }));
        return { deviceLimitExceeded: false };
      } catch {
        triggerGlobalNotification("登录失败，请稍后再试", true);
        return { deviceLimitExceeded: false };
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [triggerGlobalNotification],
  );

  const onLogout = useCallback(() => {
    markAccountSeen();
    setLoggedIn(false);
    resetAiEgress();
    identityRef.current = "";
    setIdentity("");
    endSessionSyncing();
    setConnectedState(false);
    setGuestTrialOffer(null);
    setSubscription(signedOutPlaceholder());
    applyLines([], WAITING_LINE);
    setDevices([]);
    setDeviceLimit(0);
    // Nothing of the account stays for the next person at this computer.
    setDedicatedGrants([]);
    setVpnConnecting(false);
    setExitCountryCode("");
    setInitialShowRenew(false);
    proxyRef.current = "rule";
    setProxyModeState("rule");
    countryRef.current = "";
    setCountryPreferenceState("");
    accountCachedRef.current = false;
    setAccountCached(false);
    setSyncFailed(false);
    removeKey(KEYS.accountCache);
    invoke("catalog")
      .then((r) => applyCatalog(r.ok ? r.data : {}))
      .catch(() => undefined);
    invoke("logout").catch(() => undefined);
    removeKey(KEYS.lastLoginEmail);
    removeKey(KEYS.legacyLoginEmail);
    setLastLoginEmail("");
    triggerGlobalNotification("已安全退出。登录后可查看套餐并连接。");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [triggerGlobalNotification]);

  const onAppPayload = useCallback((app: any) => {
    acceptPayload(app);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- route mode, country, switches, skin ----
  const setProxyMode = useCallback(
    (mode: string) => {
      if (routeBusy.current || mode === proxyRef.current) return;
      routeBusy.current = true;
      const previous = proxyRef.current;
      const wasConnected = connectedRef.current;
      setRouteModeApplying(true);
      proxyRef.current = mode;
      setProxyModeState(mode);
      if (wasConnected) triggerGlobalNotification(`正在切换为${modeName(mode)}，应用路由策略`);
      window.requestAnimationFrame(async () => {
        try {
          const r = await invoke("set_route_mode", { mode });
          if (!r.ok) throw failureOf(r, "代理模式切换失败");
          const next = r.data?.routeMode === "global" ? "global" : "rule";
          proxyRef.current = next;
          setProxyModeState(next);
          triggerGlobalNotification(wasConnected ? `已切换为${modeName(next)}，路由策略已生效` : `已切换为${modeName(next)}`);
        } catch (err) {
          proxyRef.current = previous;
          setProxyModeState(previous);
          triggerGlobalNotification(err instanceof Error && err.message ? err.message : "代理模式切换失败", true);
        } finally {
          routeBusy.current = false;
          setRouteModeApplying(false);
        }
      });
    },
    [triggerGlobalNotification],
  );

  const onCountryPreferenceChange = useCallback(
    async (raw: string) => {
      const code = (raw ?? "").trim().toUpperCase();
      if (countryBusy.current || code === countryRef.current) return;
      countryBusy.current = true;
      const previous = countryRef.current;
      setCountryPreferenceApplying(true);
      countryRef.current = code;
      setCountryPreferenceState(code);
      try {
        const r = await invoke("set_country_preference", { countryCode: code, country_code: code });
        if (!r.ok) throw failureOf(r, "切换国家和地区失败");
        const next = text(r.data?.countryPreference).trim().toUpperCase();
        countryRef.current = next;
        setCountryPreferenceState(next);
        triggerGlobalNotification(text(r.message) || (code ? "已切换国家和地区，重连后生效" : "已切换至极速模式"));
      } catch (err) {
        countryRef.current = previous;
        setCountryPreferenceState(previous);
        triggerGlobalNotification(err instanceof Error && err.message ? err.message : "切换国家和地区失败", true);
      } finally {
        countryBusy.current = false;
        setCountryPreferenceApplying(false);
      }
    },
    [triggerGlobalNotification],
  );

  const switchSetting = useCallback(
    async (
      on: boolean,
      set: (v: boolean) => void,
      command: "set_auto_update_rules" | "set_start_on_boot",
      field: string,
      okText: (v: boolean) => string,
      fallback: string,
    ) => {
      set(on);
      try {
        const r = await invoke(command, { enabled: on });
        if (!r.ok) throw failureOf(r, fallback);
        const value = typeof r.data?.[field] === "boolean" ? (r.data[field] as boolean) : on;
        set(value);
        triggerGlobalNotification(text(r.message) || okText(value));
      } catch (err) {
        set(!on);
        triggerGlobalNotification(err instanceof Error && err.message ? err.message : fallback, true);
      }
    },
    [triggerGlobalNotification],
  );
  const setAutoUpdate = useCallback(
    (on: boolean) =>
      switchSetting(
        on,
        setAutoUpdateState,
        "set_auto_update_rules",
        "autoUpdateRules",
        (v) => "自动更新已变更为: " + (v ? "已开启自动同步" : "已关闭"),
        "规则包自动更新设置失败",
      ),
    [switchSetting],
  );
  const setStartOnBoot = useCallback(
    (on: boolean) =>
      switchSetting(
        on,
        setStartOnBootState,
        "set_start_on_boot",
        "startOnBoot",
        (v) => "开机后台守护运行：" + (v ? "已开启" : "已关闭"),
        "开机后台守护运行设置失败",
      ),
    [switchSetting],
  );
  const setSkin = useCallback((next: Skin) => setSkinState(next === "cosmic" ? "cosmic" : "light"), []);

  useEffect(() => {
    const body = document.body;
    body.classList.remove("skin-light", "skin-cosmic");
    body.classList.add(`skin-${skin}`);
    writeKey(KEYS.skin, skin);
  }, [skin]);

  // ---- open and copy ----
  const openExternal = useCallback(async (url: string): Promise<boolean> => {
    try {
      const r = await invoke("open_external_url", { url });
      return r.ok === true;
    } catch {
      return false;
    }
  }, []);
  const copyText = useCallback(async (value: string): Promise<boolean> => {
    if (!value) return false;
    try {
      const r = await invoke("copy_to_clipboard", { text: value });
      if (r.ok) return true;
    } catch {
      /* falls back below */
    }
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch {
      return false;
    }
  }, []);

  // ---- start ----
  useEffect(() => {
    // Installation report, once per installation and web-view session.
    const reported = readKey(KEYS.installationReported) === "reported";
    const attempted = readKey(KEYS.installationAttempted, "session") !== null;
    const usable = storageUsable("local") && storageUsable("session");
    if (usable && !reported && !attempted && writeKey(KEYS.installationAttempted, "true", "session")) {
      invoke("record_installation")
        .then((r) => {
          if (r.ok) writeKey(KEYS.installationReported, "reported");
          else removeKey(KEYS.installationAttempted, "session");
        })
        .catch(() => removeKey(KEYS.installationAttempted, "session"));
    }
    attemptRestore();
    invoke("get_client_settings")
      .then((r) => {
        const d = r.data && typeof r.data === "object" ? r.data : {};
        if (typeof d.autoUpdateRules === "boolean") setAutoUpdateState(d.autoUpdateRules);
        if (typeof d.startOnBoot === "boolean") setStartOnBootState(d.startOnBoot);
        if (d.routeMode === "rule" || d.routeMode === "global") {
          proxyRef.current = d.routeMode;
          setProxyModeState(d.routeMode);
        }
        if (typeof d.countryPreference === "string") {
          countryRef.current = d.countryPreference.trim().toUpperCase();
          setCountryPreferenceState(countryRef.current);
        }
        if (text(d.currentVersion)) applyCurrentVersion(d.currentVersion);
        if (text(d.lastLoginEmail)) {
          markAccountSeen();
          setGuestTrialOffer(null);
          rememberEmail(d.lastLoginEmail);
          if (!loggedInRef.current) setSubscription(signedOutPlaceholder());
        }
      })
      .catch(() => undefined);
    automaticCheck();
    const updateTimer = window.setInterval(automaticCheck, UPDATE_CHECK_MS);
    const graceTimer = window.setTimeout(() => setInitialUpdateCheckPending(false), 3000);
    const syncTimer = window.setTimeout(() => {
      if (!loggedInRef.current) endSessionSyncing();
    }, 30_000);
    const statusTimer = window.setInterval(() => {
      const poll = ++statusPolls.current;
      invoke("vpn_status")
        .then((r) => takeStatus(r.data, poll))
        .catch(() => undefined);
    }, STATUS_POLL_MS);
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      automaticCheck();
      if (loggedInRef.current) {
        void refreshAccount(false);
        void loadDevices();
      }
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearInterval(updateTimer);
      window.clearTimeout(graceTimer);
      window.clearTimeout(syncTimer);
      window.clearInterval(statusTimer);
      document.removeEventListener("visibilitychange", onVisible);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const takeStatus = (data: any, poll: number) => {
    const d = data && typeof data === "object" ? data : {};
    const connected = Boolean(d.connected);
    const connecting = Boolean(d.connecting) && !connected;
    const stopped = d.status === "unavailable";
    if (stopped && connectedRef.current) triggerGlobalNotification("VPN 服务已停止，网络保护已断开", true);
    setServiceStopped(stopped);
    // A poll sent after the connect was accepted that finds the attempt over.
    if (poll > connectingToastAfter.current && !connecting) {
      connectingToastAfter.current = Number.MAX_SAFE_INTEGER;
      dismissConnectingToast();
    }
    setConnectedState(connected);
    connectedRef.current = connected;
    setVpnConnecting(connecting);
    if (typeof d.exitCountryCode === "string") setExitCountryCode(d.exitCountryCode);
    if (typeof d.countryPreference === "string") {
      countryRef.current = d.countryPreference.trim().toUpperCase();
      setCountryPreferenceState(countryRef.current);
    }
    if (!connected) {
      sampleRef.current = null;
      setDownloadSpeed("0 B/s");
      setUploadSpeed("0 B/s");
      return;
    }
    const down = Number(d.sample?.downloadBytes);
    const up = Number(d.sample?.uploadBytes);
    if (typeof d.sample?.downloadBytes !== "number" || typeof d.sample?.uploadBytes !== "number") return;
    if (!Number.isFinite(down) || !Number.isFinite(up)) return;
    const next = { down: Math.max(0, down), up: Math.max(0, up), at: Date.now() };
    const prev = sampleRef.current;
    sampleRef.current = next;
    if (!prev) return;
    const seconds = (next.at - prev.at) / 1000;
    if (!(seconds > 0) || seconds > 30) return;
    setDownloadSpeed(speedText(next.down >= prev.down ? (next.down - prev.down) / seconds : 0));
    setUploadSpeed(speedText(next.up >= prev.up ? (next.up - prev.up) / seconds : 0));
  };

  // ---- signed-in polls ----
  useEffect(() => {
    if (!isLoggedIn) {
      setDevices([]);
      setDeviceLimit(0);
      return;
    }
    void loadDevices();
    const devicesTimer = window.setInterval(() => void loadDevices(), DEVICE_POLL_MS);
    const refreshTimer = window.setInterval(() => void refreshAccount(false), REFRESH_MS);
    return () => {
      window.clearInterval(devicesTimer);
      window.clearInterval(refreshTimer);
    };
  }, [isLoggedIn, loadDevices, refreshAccount]);

  // AI egress wait: no value 30 s after signing in (or a switch) reads as a time-out.
  useEffect(() => {
    if (!isLoggedIn || aiEgress) return;
    const epoch = epochRef.current;
    const timer = window.setTimeout(() => {
      if (epoch === epochRef.current && !aiEgressRef.current) setAiEgressSyncError("获取 AI 线路超时，请重试");
    }, 30_000);
    return () => window.clearTimeout(timer);
  }, [isLoggedIn, aiEgress, identity]);

  // Rule pack updates every six hours while automatic updates are on.
  useEffect(() => {
    if (!autoUpdate) return;
    const timer = window.setInterval(() => {
      invoke("update_rule_package").catch(() => undefined);
    }, RULE_PACK_MS);
    return () => window.clearInterval(timer);
  }, [autoUpdate]);

  return {
    isLoggedIn,
    sessionSyncing,
    syncFailed,
    currentTab,
    preAuthTab,
    initialShowRenew,
    nodes,
    selectedNode,
    isConnected,
    isVpnConnecting,
    serviceStopped,
    accountCached,
    exitCountryCode,
    nativeDownloadSpeed,
    nativeUploadSpeed,
    lastLoginEmail,
    guestTrialOffer,
    update,
    forcePending,
    proxyMode,
    routeModeApplying,
    countryPreference,
    countryPreferenceApplying,
    aiEgress,
    aiEgressApplying,
    aiEgressSyncError,
    aiEgressRefreshing,
    autoUpdate,
    startOnBoot,
    skin,
    subscription,
    devices,
    deviceLimit,
    dedicatedGrants,
    dedicatedProducts,
    commerceSettings,
    toast,
    // actions
    setIsConnected,
    onTriggerAuth,
    onTriggerRenew,
    onRenewClosed,
    onAuthBack,
    goTab,
    retryRestore: attemptRestore,
    setProxyMode,
    onCountryPreferenceChange,
    setAutoUpdate,
    setStartOnBoot,
    setSkin,
    onAiEgressChange,
    onRetryAiEgress,
    onCheckUpdate,
    onInstallUpdate,
    onRunNetworkDiagnostic,
    onSendLoginCode,
    onLoginSuccess,
    onRemoveDevice,
    onLogout,
    onAppPayload,
    setSubscription,
    triggerGlobalNotification,
    openExternal,
    copyText,
  };
}

export type AppRoot = ReturnType<typeof useAppRoot>;
