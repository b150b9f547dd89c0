// The account as the page shows it: signed in or not, the session being
// restored, the plan, devices and dedicated lines, and the guest's trial
// offer. A payload remembered from an earlier run may stand in while the
// service cannot be reached.
import {
  BUILT_IN_TRIAL,
  catalogTrialOffer,
  guestPlaceholder,
  signedOutPlaceholder,
  unnamedDevice,
  type AccountModel,
  type Subscription,
  type TrialOffer,
} from "../../lib/account";
import { listOf, objectOf } from "../../bridge/replies";
import { settle } from "../store";

export interface Device {
  id: string;
  name: string;
  type: string;
  status: string;
  current: boolean;
  removable: boolean;
}

export interface AccountState {
  isLoggedIn: boolean;
  // A remembered session is being restored; sign-in waits for it.
  sessionSyncing: boolean;
  syncFailed: boolean;
  // The signed-in account shown is the one remembered from an earlier run.
  accountCached: boolean;
  // Someone has signed in on this computer before: no guest trial is offered.
  accountSeen: boolean;
  lastLoginEmail: string;
  guestTrialOffer: TrialOffer | null;
  // The guest catalog may be fetched.
  guestReady: boolean;
  subscription: Subscription;
  devices: Device[];
  deviceLimit: number;
  // Whether `devices` is what the service said: not yet read, read, or its
  // first reading failed (a later failure keeps the list read before).
  deviceList: DeviceList;
  dedicatedGrants: readonly unknown[];
  dedicatedProducts: readonly unknown[];
  commerceSettings: unknown;
  // The disabled-access reason last shown, so each distinct one shows once.
  lastReason: string | null;
}

export type DeviceList = "unread" | "read" | "failed";

export type AccountAction =
  | { type: "payload"; model: AccountModel; fromCache: boolean }
  // The session restore answered without an account.
  | { type: "noAccount" }
  | { type: "synced" }
  | { type: "syncFailed" }
  | { type: "syncingOver" }
  | { type: "guestReady"; ready: boolean }
  | { type: "catalog"; trialOffer: unknown }
  | { type: "devices"; devices: Device[]; limit: number }
  | { type: "devicesFailed" }
  | { type: "noDevices" }
  | { type: "signedIn"; email: string }
  // The back end remembers who signed in last on this computer.
  | { type: "emailRemembered"; email: string }
  | { type: "subscription"; subscription: Subscription }
  | { type: "signedOut" };

export const ACCESS_DISABLED = "订阅到期或流量不足，请续费后再连接";

export function initialAccount(email: string, accountSeen: boolean): AccountState {
  return {
    isLoggedIn: false,
    sessionSyncing: email !== "",
    syncFailed: false,
    accountCached: false,
    accountSeen,
    lastLoginEmail: email,
    guestTrialOffer: accountSeen ? null : BUILT_IN_TRIAL,
    guestReady: false,
    subscription: accountSeen ? signedOutPlaceholder() : guestPlaceholder(),
    devices: [],
    deviceLimit: 0,
    deviceList: "unread",
    dedicatedGrants: [],
    dedicatedProducts: [],
    commerceSettings: undefined,
    lastReason: null,
  };
}

// Why a signed-in account may not connect at all (access off and no line), or null.
export function disabledReason(m: AccountModel): string | null {
  if (m.subscription.accessEnabled || m.nodes.length > 0) return null;
  return m.subscription.disabledReason || ACCESS_DISABLED;
}

// Whether two device lists show the same devices, field by field, in the same order.
function sameDevices(a: Device[], b: Device[]): boolean {
  return a.length === b.length && a.every((d, i) => settle(d, b[i]) === d);
}

// The devices of an app_devices answer; entries without an id are left out.
export function devicesOf(data: unknown): { devices: Device[]; limit: number } {
  const answer = objectOf(data);
  const devices = listOf(answer.devices)
    .map((entry): Device => {
      const d = objectOf(entry);
      const id = d.id === undefined || d.id === null ? "" : String(d.id);
      const name = typeof d.name === "string" ? d.name.trim() : "";
      return {
        id,
        name: name || unnamedDevice(id),
        type: "mobile",
        status: "",
        current: Boolean(d.current),
        removable: Boolean(d.removable),
      };
    })
    .filter((d) => d.id !== "");
  const limit = Number(answer.limit);
  return { devices, limit: Number.isFinite(limit) ? Math.max(0, limit) : 0 };
}

function payload(state: AccountState, m: AccountModel, fromCache: boolean): AccountState {
  let s: AccountState = { ...state, sessionSyncing: false, isLoggedIn: m.loggedIn };
  // The service answered after all: its account replaces the remembered one.
  if (!fromCache && state.accountCached) s = { ...s, accountCached: false, syncFailed: false };
  if (!m.loggedIn) {
    return {
      ...s,
      guestTrialOffer: s.accountSeen ? null : BUILT_IN_TRIAL,
      subscription: s.accountSeen ? signedOutPlaceholder() : guestPlaceholder(),
      devices: [],
      deviceLimit: 0,
      deviceList: "unread",
      dedicatedGrants: [],
      dedicatedProducts: m.dedicatedProducts,
      commerceSettings: m.commerceSettings,
      guestReady: true,
      lastReason: null,
    };
  }
  return {
    ...s,
    accountSeen: true,
    accountCached: fromCache ? true : s.accountCached,
    guestTrialOffer: null,
    subscription: m.subscription,
    dedicatedGrants: m.dedicatedGrants,
    dedicatedProducts: m.dedicatedProducts,
    commerceSettings: m.commerceSettings,
    lastReason: disabledReason(m),
  };
}

export function accountReducer(state: AccountState, action: AccountAction): AccountState {
  switch (action.type) {
    case "payload":
      return payload(state, action.model, action.fromCache);
    case "noAccount":
      return { ...state, sessionSyncing: false, guestReady: true };
    case "synced":
      return state.syncFailed ? { ...state, syncFailed: false } : state;
    case "syncFailed":
      return state.syncFailed ? state : { ...state, syncFailed: true };
    case "syncingOver":
      return state.sessionSyncing ? { ...state, sessionSyncing: false } : state;
    case "guestReady":
      return state.guestReady === action.ready ? state : { ...state, guestReady: action.ready };
    case "catalog": {
      const offer = catalogTrialOffer(action.trialOffer, state.accountSeen);
      const subscription = state.isLoggedIn
        ? state.subscription
        : offer
          ? guestPlaceholder(offer)
          : signedOutPlaceholder();
      return { ...state, guestTrialOffer: offer, subscription };
    }
    case "devices":
      // The device poll mostly brings the same list again: keep the one shown.
      if (state.deviceList === "read" && action.limit === state.deviceLimit && sameDevices(state.devices, action.devices)) {
        return state;
      }
      return { ...state, devices: action.devices, deviceLimit: action.limit, deviceList: "read" };
    case "devicesFailed":
      return state.deviceList === "unread" ? { ...state, deviceList: "failed" } : state;
    case "noDevices":
      return state.devices.length === 0 && state.deviceLimit === 0 && state.deviceList === "unread"
        ? state
        : { ...state, devices: [], deviceLimit: 0, deviceList: "unread" };
    case "signedIn":
      return { ...state, accountSeen: true, lastLoginEmail: action.email };
    case "emailRemembered":
      return {
        ...state,
        accountSeen: true,
        guestTrialOffer: null,
        lastLoginEmail: action.email,
        subscription: state.isLoggedIn ? state.subscription : signedOutPlaceholder(),
      };
    case "subscription":
      return { ...state, subscription: action.subscription };
    case "signedOut":
      return {
        ...state,
        accountSeen: true,
        isLoggedIn: false,
        sessionSyncing: false,
        guestTrialOffer: null,
        subscription: signedOutPlaceholder(),
        devices: [],
        deviceLimit: 0,
        deviceList: "unread",
        // Nothing of the account stays for the next person at this computer.
        dedicatedGrants: [],
        accountCached: false,
        syncFailed: false,
        lastLoginEmail: "",
      };
  }
}
