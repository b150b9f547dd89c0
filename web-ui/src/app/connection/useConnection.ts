// Connecting and disconnecting, and what each status poll says.
import { useCallback, useEffect, useRef } from "react";
import { flushSync } from "react-dom";
import { invoke } from "../../bridge/invoke";
import { STATUS_CHANGED_EVENT } from "../../bridge/shellEvents";
import type { VpnStatusReply } from "../../bridge/replies";
import { failureOf } from "../../lib/failure";
import { expiryStatus } from "../../lib/format";
import { ACCESS_DISABLED, type AccountState } from "../account/account";
import type { SettingsAction } from "../settings/settings";
import { useStore } from "../store";
import { errorText, text } from "../text";
import type { Notify } from "../useToast";
import { connectionReducer, initialConnection, UNRENDERED_CONNECTION, vpnStatus } from "./connection";

// Shown when a connect was accepted; it goes as soon as the attempt ends.
export const CONNECTING_TOAST = "正在自动选择并验证安全出口";


const resolverRebuilt = (data: { resolverRebuilt?: unknown } | undefined) => data?.resolverRebuilt === true;

export function useConnectionStore() {
  return useStore(connectionReducer, initialConnection, UNRENDERED_CONNECTION);
}

export interface ConnectionDeps {
  store: ReturnType<typeof useConnectionStore>;
  account: () => AccountState;
  toSettings: (a: SettingsAction) => void;
  onTriggerAuth: () => void;
  handleSessionInvalid: (err: unknown) => boolean;
  notify: Notify;
  dismissToast: (text: string) => void;
}

export function useConnection(deps: ConnectionDeps) {
  const { get: connection, dispatch: toConnection } = deps.store;
  const { account, toSettings, onTriggerAuth, handleSessionInvalid, notify, dismissToast } = deps;

  // Polls are numbered; the connecting toast goes with the first poll sent
  // after the connect was accepted that finds no attempt running.
  const statusPolls = useRef(0);
  const connectingToastAfter = useRef(Number.MAX_SAFE_INTEGER);

  const setIsConnected = useCallback(
    async (want: boolean) => {
      const sub = account().subscription;
      const expired = () => expiryStatus(account().subscription.expiryDate, Date.now()).kind === "expired";
      const expiredText = () => (account().isLoggedIn ? "套餐已到期，请先订阅后再连接" : "体验已结束，注册后可继续使用");
      if (want && !account().isLoggedIn) {
        toConnection({ type: "off" });
        onTriggerAuth();
        return;
      }
      if (want && !sub.accessEnabled) {
        toConnection({ type: "off" });
        notify(sub.disabledReason || ACCESS_DISABLED, true);
        return;
      }
      if (want && expired()) {
        toConnection({ type: "notConnected" });
        notify(expiredText(), true);
        return;
      }
      if (want) toConnection({ type: "attempting" });
      const id = connection().selectedNode.id;
      try {
        const r = await invoke("toggle_vpn", { connected: want, line_id: id, lineId: id });
        if (!r.ok) throw failureOf(r, "连接失败");
        if (want) {
          toConnection({ type: "accepted" });
          connectingToastAfter.current = statusPolls.current;
          notify(CONNECTING_TOAST);
        } else {
          toConnection({ type: "off" });
          // The resolver notice says more than the usual words.
          if (resolverRebuilt(r.data)) toConnection({ type: "resolverRebuilt" });
          else notify(text(r.message) || "已断开网络保护");
        }
      } catch (err) {
        toConnection({ type: "off" });
        // A rejected call carries what failed (the VPN service not answering,
        // for one): that is shown, not a pointer to a log the user cannot open.
        const base = errorText(err) || "连接失败，请检查日志";
        let shown = base;
        if (!/到期|用完|订阅|流量/.test(base)) {
          const now = account().subscription;
          if (!now.accessEnabled) shown = now.disabledReason || ACCESS_DISABLED;
          else if (expired()) shown = expiredText();
        }
        notify(shown, true);
        handleSessionInvalid(err);
        throw err;
      }
    },
    [account, connection, toConnection, onTriggerAuth, handleSessionInvalid, notify],
  );

  const takeStatus = useCallback(
    (data: VpnStatusReply | undefined, poll: number) => {
      const status = vpnStatus(data);
      if (status.phase === "unavailable" && connection().phase === "connected") {
        notify("VPN 服务已停止，网络保护已断开", true);
      }
      if (poll > connectingToastAfter.current && status.phase !== "connecting") {
        connectingToastAfter.current = Number.MAX_SAFE_INTEGER;
        dismissToast(CONNECTING_TOAST);
        if (status.failed && status.phase !== "connected") toConnection({ type: "attemptFailed" });
      }
      toConnection({ type: "status", status, at: Date.now() });
      if (status.countryPreference !== undefined) toSettings({ type: "country", code: status.countryPreference });
    },
    [connection, toConnection, toSettings, notify, dismissToast],
  );

  // `render` applies what the poll found: in React's next batch, or at once.
  const poll = useCallback(
    (render: (apply: () => void) => void) => {
      const n = ++statusPolls.current;
      return invoke("vpn_status")
        .then((r) => render(() => takeStatus(r.data, n)))
        .catch(() => undefined);
    },
    [takeStatus],
  );
  const pollStatus = useCallback(() => void poll((apply) => apply()), [poll]);

  // The desktop shell's word that the connection's state changed (it is
  // about to show a failure alert over the window). The event's
  // `detail.taken` is an array; the page polls the status at once and pushes
  // a promise that settles once the page shows what the poll found, and the
  // shell shows its alert then.
  useEffect(() => {
    const onChanged = (event: Event) => {
      const shown = poll(flushSync);
      const taken: unknown = (event as CustomEvent<{ taken?: unknown } | null>).detail?.taken;
      if (Array.isArray(taken)) taken.push(shown);
    };
    window.addEventListener(STATUS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(STATUS_CHANGED_EVENT, onChanged);
  }, [poll]);

  const putAwayResolverNotice = useCallback(() => toConnection({ type: "resolverNoticePutAway" }), [toConnection]);

  return { setIsConnected, pollStatus, putAwayResolverNotice };
}
