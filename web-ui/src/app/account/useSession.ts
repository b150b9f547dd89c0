// The session: restoring it at start, taking each account payload, signing
// in and out, the guest catalog, and giving up a session the service no
// longer honours. A payload touches every screen: the account, the AI exit,
// the lines, and the sign-in detour.
import { useCallback, useEffect, useRef } from "react";
import { invoke } from "../../bridge/invoke";
import { accountModel, aiEgressOfPayload } from "../../lib/account";
import { DEBUG_BUILD } from "../../lib/build";
import { failureOf } from "../../lib/failure";
import { chooseLine } from "../../lib/lines";
import { sessionInvalidCode } from "../../lib/session";
import { KEYS, readKey, rememberedEmail, removeKey, writeKey } from "../../lib/storage";
import { useStore } from "../store";
import type { AiEgressAction, AiEgressState } from "../aiEgress/aiEgress";
import type { ConnectionAction } from "../connection/connection";
import type { NavigationAction, NavigationState } from "../navigation/navigation";
import type { SettingsAction } from "../settings/settings";
import { objectOf, text } from "../text";
import type { Notify } from "../useToast";
import { accountReducer, disabledReason, initialAccount, type AccountAction, type AccountState } from "./account";

export interface LoginOutcome {
  deviceLimitExceeded: boolean;
  limit?: number;
  used?: number;
  retryToken?: string;
}

type Translate = (text: string, values?: Record<string, unknown>) => string;

export interface SessionDeps {
  account: () => AccountState;
  toAccount: (a: AccountAction) => void;
  aiEgress: () => AiEgressState;
  toAiEgress: (a: AiEgressAction) => void;
  toConnection: (a: ConnectionAction) => void;
  navigation: () => NavigationState;
  toNavigation: (a: NavigationAction) => void;
  toSettings: (a: SettingsAction) => void;
  notify: Notify;
  translator: () => Translate;
  // What decides whether the guest catalog may be fetched now.
  catalogWanted: boolean;
}

export function useAccountStore() {
  return useStore(accountReducer, () => initialAccount(rememberedEmail(), readKey(KEYS.accountSeen) === "true"));
}

// Someone signed in on this computer: no guest trial for the next person.
const markAccountSeen = () => writeKey(KEYS.accountSeen, "true");

export function useSession(deps: SessionDeps) {
  const { account, toAccount, aiEgress, toAiEgress, toConnection, navigation, toNavigation, toSettings } = deps;
  const { notify, translator, catalogWanted } = deps;

  // ---- session loss: one sign-out and one reload per page load ----
  const sessionLost = useRef(false);
  const handleSessionInvalid = useCallback((err: unknown): boolean => {
    if (!sessionInvalidCode(err)) return false;
    if (!sessionLost.current) {
      sessionLost.current = true;
      removeKey(KEYS.accountCache);
      invoke("logout")
        .catch(() => undefined)
        .finally(() => window.location.reload());
    }
    return true;
  }, []);

  // ---- accepting an account payload ----
  const acceptPayload = useCallback(
    (app: unknown, fromForm = false, fromCache = false): boolean => {
      const m = accountModel(app);
      if (!m) return false;
      const before = account();
      toAiEgress({ type: "account", identity: m.identity });
      const view = aiEgressOfPayload(app);
      if (view) toAiEgress({ type: "view", view });
      toAccount({ type: "payload", model: m, fromCache });
      if (!m.loggedIn) return true;
      markAccountSeen();
      if (!fromCache) writeKey(KEYS.accountCache, JSON.stringify({ email: text(objectOf(objectOf(app).user).email).trim(), app }));
      if (m.nodes.length) toConnection({ type: "lines", nodes: m.nodes, selected: m.selectedNode });
      const reason = disabledReason(m);
      if (reason !== null) {
        toConnection({ type: "off" });
        invoke("toggle_vpn", { connected: false }).catch(() => undefined);
        if (before.lastReason !== reason) notify(reason, true);
      }
      if (!before.isLoggedIn && !fromForm && navigation().currentTab === "auth") {
        toNavigation({ type: "signedIn" });
        notify("登录状态已恢复，无需重新登录");
      }
      return true;
    },
    [account, toAccount, toAiEgress, toConnection, navigation, toNavigation, notify],
  );

  // ---- guest catalog ----
  const applyCatalog = useCallback(
    (data: unknown) => {
      const d = objectOf(data);
      const connection = objectOf(d.connection);
      const { nodes, selected } = chooseLine(connection.lines, connection.recommendedLineId);
      if (nodes.length) toConnection({ type: "lines", nodes, selected });
      toAccount({ type: "catalog", trialOffer: objectOf(d.commerce).trialOffer });
    },
    [toConnection, toAccount],
  );

  useEffect(() => {
    if (!catalogWanted) return;
    toAccount({ type: "guestReady", ready: false });
    invoke("catalog")
      .then((r) => applyCatalog(r.ok ? r.data : {}))
      .catch(() => {
        window.setTimeout(() => toAccount({ type: "guestReady", ready: true }), 20_000);
      });
  }, [catalogWanted, toAccount, applyCatalog]);

  // The service could not be reached at start: the account signed in on
  // this machine is shown as it was last seen, beside the sync warning.
  const showCachedAccount = useCallback(() => {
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
  }, [acceptPayload]);

  // ---- restore watcher ----
  const restore = useRef({ inFlight: false, finished: false, attempt: 0, failures: 0 });
  const attemptRestore = useCallback(
    function attemptRestore() {
      const w = restore.current;
      if (w.inFlight || w.finished) return;
      w.inFlight = true;
      w.attempt += 1;
      const attempt = w.attempt;
      const epoch = aiEgress().epoch;
      const current = () => attempt === w.attempt && epoch === aiEgress().epoch;
      invoke("ready")
        .then((r) => {
          if (!current()) return;
          if (!r.ok) throw failureOf(r, "登录状态读取失败");
          if (!(r.app && acceptPayload(r.app))) toAccount({ type: "noAccount" });
          w.finished = true;
          toAccount({ type: "synced" });
        })
        .catch((err) => {
          if (!current()) return;
          if (handleSessionInvalid(err)) {
            w.finished = true;
            return;
          }
          toAccount({ type: "syncFailed" });
          if (!account().isLoggedIn) showCachedAccount();
          toAccount({ type: "syncingOver" });
          w.failures += 1;
          if (w.failures === 1) window.setTimeout(() => attemptRestore(), 1500);
        })
        .finally(() => {
          if (attempt === w.attempt) w.inFlight = false;
        });
    },
    [account, toAccount, aiEgress, acceptPayload, handleSessionInvalid, showCachedAccount],
  );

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
          const d = objectOf(r.data);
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
          notify(text(r.message).trim() || "登录失败", true);
          return { deviceLimitExceeded: false };
        }
        const trimmed = email.trim();
        markAccountSeen();
        writeKey(KEYS.lastLoginEmail, trimmed);
        removeKey(KEYS.legacyLoginEmail);
        toAccount({ type: "signedIn", email: trimmed });
        toNavigation({ type: "signedIn" });
        acceptPayload(r.app, true);
        const claim = objectOf(objectOf(r.app?.commerce).trialClaim);
        const tr = translator();
        if (claim.granted) notify("账号注册成功，免费体验已生效。");
        else if (claim.requested)
          notify(tr("账号注册成功，但免费体验尚未发放：{reason}", { reason: tr(text(claim.reason) || "请稍后重新登录") }));
        else notify(tr("欢迎回来！账号 {email} 已登录", { email: trimmed }));
        return { deviceLimitExceeded: false };
      } catch {
        notify("登录失败，请稍后再试", true);
        return { deviceLimitExceeded: false };
      }
    },
    [toAccount, toNavigation, acceptPayload, notify, translator],
  );

  const onLogout = useCallback(() => {
    markAccountSeen();
    toAccount({ type: "signedOut" });
    toAiEgress({ type: "signedOut" });
    toConnection({ type: "signedOut" });
    toNavigation({ type: "signedOut" });
    toSettings({ type: "signedOut" });
    removeKey(KEYS.accountCache);
    invoke("catalog")
      .then((r) => applyCatalog(r.ok ? r.data : {}))
      .catch(() => undefined);
    invoke("logout").catch(() => undefined);
    removeKey(KEYS.lastLoginEmail);
    removeKey(KEYS.legacyLoginEmail);
    notify("已安全退出。登录后可查看套餐并连接。");
  }, [toAccount, toAiEgress, toConnection, toNavigation, toSettings, applyCatalog, notify]);

  const onAppPayload = useCallback((app: unknown) => void acceptPayload(app), [acceptPayload]);

  return { handleSessionInvalid, acceptPayload, attemptRestore, onSendLoginCode, onLoginSuccess, onLogout, onAppPayload };
}
