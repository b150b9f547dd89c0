// The application root: one store per part of the page the user sees
// (connection, account, AI exit, updates, settings, and which screen shows),
// each a pure reducer beside the hook that runs its commands; here they are
// put together with the start-up work and the polls. The screens only render.
import { useCallback, useEffect, useRef } from "react";
import { invoke } from "../bridge/invoke";
import type { Subscription } from "../lib/account";
import { KEYS, readKey, removeKey, storageUsable, writeKey } from "../lib/storage";
import { useDevices } from "./account/useDevices";
import { useAccountStore, useSession } from "./account/useSession";
import { useAiEgress, useAiEgressStore } from "./aiEgress/useAiEgress";
import { useConnection, useConnectionStore } from "./connection/useConnection";
import { useI18n } from "./i18n";
import { useNavigation } from "./navigation/useNavigation";
import { useSettings, useSettingsStore } from "./settings/useSettings";
import { copyText, openExternal } from "./system";
import { objectOf, text } from "./text";
import { forcePending as updateForced } from "./updates/updates";
import { UPDATE_CHECK_MS, useUpdates } from "./updates/useUpdates";
import { useToast } from "./useToast";

export type { Device } from "./account/account";
export type { LoginOutcome } from "./account/useSession";
export type { Tab } from "./navigation/navigation";
export type { Skin } from "./settings/settings";
export type { UpdateState } from "./updates/updates";
export { RULE_PACK_MS } from "./settings/useSettings";
export { UPDATE_CHECK_MS } from "./updates/useUpdates";

export const STATUS_POLL_MS = 1000;
export const DEVICE_POLL_MS = 5000;
export const REFRESH_MS = 30_000;

// Installation report, once per installation and web-view session.
function reportInstallation() {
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
}

export function useAppRoot() {
  // Toasts that fill values into a text are translated before the values go
  // in: the document layer only knows the text with its placeholders. A ref,
  // so callbacks made once still translate into the language of the moment.
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const translator = useCallback(() => tRef.current, []);

  const { toast, triggerGlobalNotification: notify, dismissToast } = useToast();
  const { state: account, get: getAccount, dispatch: toAccount } = useAccountStore();
  const aiEgressStore = useAiEgressStore();
  const connectionStore = useConnectionStore();
  const settingsStore = useSettingsStore();
  const nav = useNavigation(getAccount, notify);
  const updates = useUpdates();
  const forcePending = updateForced(updates.updatesState.update);

  const session = useSession({
    account: getAccount,
    toAccount,
    aiEgress: aiEgressStore.get,
    toAiEgress: aiEgressStore.dispatch,
    toConnection: connectionStore.dispatch,
    navigation: nav.getNavigation,
    toNavigation: nav.toNavigation,
    toSettings: settingsStore.dispatch,
    notify,
    translator,
    catalogWanted:
      account.guestReady && !updates.updatesState.initialUpdateCheckPending && !forcePending && !account.isLoggedIn,
  });
  const { handleSessionInvalid, acceptPayload, attemptRestore } = session;

  const settings = useSettings({ store: settingsStore, connection: connectionStore.get, notify });
  const ai = useAiEgress({
    store: aiEgressStore,
    account: getAccount,
    isLoggedIn: account.isLoggedIn,
    acceptPayload,
    handleSessionInvalid,
    notify,
  });
  const connection = useConnection({
    store: connectionStore,
    account: getAccount,
    toSettings: settingsStore.dispatch,
    onTriggerAuth: nav.onTriggerAuth,
    handleSessionInvalid,
    notify,
    dismissToast,
  });
  const devices = useDevices({ account: getAccount, toAccount, handleSessionInvalid, notify, translator });

  // What get_client_settings reports at start.
  const { applyCurrentVersion, automaticCheck, firstCheckOver, tellNotInstalled } = updates;
  const toSettings = settingsStore.dispatch;
  const takeClientSettings = useCallback(
    (data: unknown) => {
      const d = objectOf(data);
      toSettings({ type: "clientSettings", data: d });
      const version = text(d.currentVersion);
      const email = text(d.lastLoginEmail);
      // An update that did not go in after the application exited for it.
      const notInstalled = text(d.updateNotInstalled);
      if (version) applyCurrentVersion(version);
      if (notInstalled) {
        tellNotInstalled(notInstalled);
        notify(notInstalled, true);
      }
      if (email) {
        writeKey(KEYS.accountSeen, "true");
        toAccount({ type: "emailRemembered", email });
        writeKey(KEYS.lastLoginEmail, email);
        removeKey(KEYS.legacyLoginEmail);
      }
    },
    [toSettings, applyCurrentVersion, tellNotInstalled, notify, toAccount],
  );

  // ---- start ----
  const { refreshAccount } = ai;
  const { loadDevices } = devices;
  const { pollStatus } = connection;
  useEffect(() => {
    reportInstallation();
    attemptRestore();
    invoke("get_client_settings")
      .then((r) => takeClientSettings(r.data))
      .catch(() => undefined);
    automaticCheck();
    const updateTimer = window.setInterval(automaticCheck, UPDATE_CHECK_MS);
    const graceTimer = window.setTimeout(firstCheckOver, 3000);
    const syncTimer = window.setTimeout(() => {
      if (!getAccount().isLoggedIn) toAccount({ type: "syncingOver" });
    }, 30_000);
    const statusTimer = window.setInterval(pollStatus, STATUS_POLL_MS);
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      automaticCheck();
      if (getAccount().isLoggedIn) {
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
  }, [
    attemptRestore,
    takeClientSettings,
    automaticCheck,
    firstCheckOver,
    getAccount,
    toAccount,
    pollStatus,
    refreshAccount,
    loadDevices,
  ]);

  // ---- signed-in polls ----
  const isLoggedIn = account.isLoggedIn;
  useEffect(() => {
    if (!isLoggedIn) {
      toAccount({ type: "noDevices" });
      return;
    }
    void loadDevices();
    const devicesTimer = window.setInterval(() => void loadDevices(), DEVICE_POLL_MS);
    const refreshTimer = window.setInterval(() => void refreshAccount(false), REFRESH_MS);
    return () => {
      window.clearInterval(devicesTimer);
      window.clearInterval(refreshTimer);
    };
  }, [isLoggedIn, loadDevices, refreshAccount, toAccount]);

  const setSubscription = useCallback(
    (subscription: Subscription) => toAccount({ type: "subscription", subscription }),
    [toAccount],
  );

  const c = connectionStore.state;
  const s = settings.settingsState;
  const a = ai.aiEgressState;
  const n = nav.navigation;
  return {
    isLoggedIn: account.isLoggedIn,
    sessionSyncing: account.sessionSyncing,
    syncFailed: account.syncFailed,
    currentTab: n.currentTab,
    preAuthTab: n.preAuthTab,
    initialShowRenew: n.initialShowRenew,
    nodes: c.nodes,
    selectedNode: c.selectedNode,
    phase: c.phase,
    accountCached: account.accountCached,
    exitCountryCode: c.exitCountryCode,
    failedAttempts: c.failedAttempts,
    resolverNoticeShown: c.resolverNotice === "shown",
    nativeDownloadSpeed: c.nativeDownloadSpeed,
    nativeUploadSpeed: c.nativeUploadSpeed,
    lastLoginEmail: account.lastLoginEmail,
    guestTrialOffer: account.guestTrialOffer,
    update: updates.updatesState.update,
    updateNotInstalled: updates.updatesState.notInstalled,
    forcePending,
    proxyMode: s.proxyMode,
    routeModeApplying: s.routeModeApplying,
    countryPreference: s.countryPreference,
    countryPreferenceApplying: s.countryPreferenceApplying,
    aiEgress: a.aiEgress,
    aiEgressApplying: a.aiEgressApplying,
    aiEgressSyncError: a.aiEgressSyncError,
    aiEgressRefreshing: a.aiEgressRefreshing,
    autoUpdate: s.autoUpdate,
    startOnBoot: s.startOnBoot,
    skin: s.skin,
    subscription: account.subscription,
    devices: account.devices,
    deviceLimit: account.deviceLimit,
    deviceList: account.deviceList,
    dedicatedGrants: account.dedicatedGrants,
    dedicatedProducts: account.dedicatedProducts,
    commerceSettings: account.commerceSettings,
    toast,
    // actions
    setIsConnected: connection.setIsConnected,
    putAwayResolverNotice: connection.putAwayResolverNotice,
    onTriggerAuth: nav.onTriggerAuth,
    onTriggerRenew: nav.onTriggerRenew,
    onRenewClosed: nav.onRenewClosed,
    onAuthBack: nav.onAuthBack,
    goTab: nav.goTab,
    retryRestore: attemptRestore,
    setProxyMode: settings.setProxyMode,
    onCountryPreferenceChange: settings.onCountryPreferenceChange,
    setAutoUpdate: settings.setAutoUpdate,
    setStartOnBoot: settings.setStartOnBoot,
    setSkin: settings.setSkin,
    onAiEgressChange: ai.onAiEgressChange,
    onRetryAiEgress: ai.onRetryAiEgress,
    onCheckUpdate: updates.onCheckUpdate,
    onInstallUpdate: updates.onInstallUpdate,
    onRunNetworkDiagnostic: settings.onRunNetworkDiagnostic,
    onSendLoginCode: session.onSendLoginCode,
    onLoginSuccess: session.onLoginSuccess,
    onRemoveDevice: devices.onRemoveDevice,
    onLogout: session.onLogout,
    onAppPayload: session.onAppPayload,
    setSubscription,
    triggerGlobalNotification: notify,
    openExternal,
    copyText,
  };
}

export type AppRoot = ReturnType<typeof useAppRoot>;
