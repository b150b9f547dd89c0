import { objectOf } from "../bridge/replies";
import { chooseLine, type LineRecord } from "./lines";

export interface TrialOffer {
  enabled: boolean;
  eligible: boolean;
  planName: string;
  trafficGb: number;
  durationHours: number;
}

export const BUILT_IN_TRIAL: TrialOffer = {
  enabled: true,
  eligible: true,
  planName: "新人试用套餐",
  trafficGb: 1000 / 1024,
  durationHours: 48,
};

export interface Subscription {
  identId: string;
  email: string;
  hasPlan: boolean;
  tier: string;
  expiryDate: string;
  accessEnabled: boolean;
  disabledReason: string;
  usedTraffic: number;
  uploadTraffic: number;
  downloadTraffic: number;
  totalTraffic: number;
  dailyTraffic: number;
}

export function guestPlaceholder(offer: TrialOffer | null = BUILT_IN_TRIAL): Subscription {
  return {
    identId: "guest",
    email: "未登录用户",
    hasPlan: false,
    tier: offer?.planName || "新人试用套餐",
    expiryDate: "",
    accessEnabled: true,
    disabledReason: "",
    usedTraffic: 0,
    uploadTraffic: 0,
    downloadTraffic: 0,
    totalTraffic: offer ? offer.trafficGb : BUILT_IN_TRIAL.trafficGb,
    dailyTraffic: 0,
  };
}

export function signedOutPlaceholder(): Subscription {
  return { ...guestPlaceholder(), tier: "未登录", totalTraffic: 0 };
}

export interface AiEgressView {
  enabled: boolean;
  preferCountry: string;
  preferenceHonored: boolean;
  availableCountries: string[];
}

export function aiEgressView(raw: unknown): AiEgressView | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const a = raw as Record<string, unknown>;
  return {
    enabled: Boolean(a.enabled),
    preferCountry: typeof a.preferCountry === "string" ? a.preferCountry.toUpperCase() : "",
    preferenceHonored: a.preferenceHonored === undefined ? true : Boolean(a.preferenceHonored),
    availableCountries: Array.isArray(a.availableCountries)
      ? a.availableCountries
          .filter((c): c is string => typeof c === "string")
          .map((c) => c.toUpperCase())
          .filter((c) => /^[A-Z]{2}$/.test(c))
      : [],
  };
}

export function aiEgressOfPayload(app: unknown): AiEgressView | null {
  return aiEgressView(objectOf(objectOf(app).connection).aiEgress);
}

export interface AccountModel {
  loggedIn: boolean;
  identity: string;
  subscription: Subscription;
  nodes: LineRecord[];
  selectedNode: LineRecord;
  // The service's entries, each read member by member where shown.
  dedicatedGrants: readonly unknown[];
  dedicatedProducts: readonly unknown[];
  commerceSettings: unknown;
}

const GIB = 1024 ** 3;
const round = (v: number, digits: number) => Math.round(v * 10 ** digits) / 10 ** digits;
const gib = (bytes: unknown, digits: number) => {
  const n = typeof bytes === "number" ? bytes : Number.NaN;
  return Number.isFinite(n) ? round(n / GIB, digits) : 0;
};
const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

function daysInMonth(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth() + 1, 0).getDate();
}

// A device the service knows by no name is shown by its id; the whole text is
// translated by a pattern, which the name field (left untranslated, as names
// are the user's own) must ask for itself.
const UNNAMED_DEVICE = "未命名设备 ";
export const unnamedDevice = (id: string) => `${UNNAMED_DEVICE}${id.toUpperCase()}`;
export const isUnnamedDevice = (name: string) => name.startsWith(UNNAMED_DEVICE);

// The account's own name when the service gives neither e-mail nor name.
export const NAMELESS_ACCOUNT = "Quorvelin 用户";

export function accountModel(raw: unknown, now: Date = new Date()): AccountModel | null {
  if (!raw || typeof raw !== "object") return null;
  const app = objectOf(raw);
  if (!app.user || typeof app.user !== "object") return null;
  const user = objectOf(app.user);
  const access = objectOf(app.access);
  const email = text(user.email);
  const loggedIn = user.guest === true ? false : user.guest === undefined ? email.trim() !== "" : true;
  const hasPlan = typeof access.hasPlan === "boolean" ? access.hasPlan : text(user.planId) !== "";
  const usage = objectOf(user.usage);
  const counted = objectOf(usage.usage);
  const totalBytes = counted.total;
  const reset = Number(objectOf(usage.reset).daysRemaining);
  const elapsedDays = Math.max(1, daysInMonth(now) - Math.max(0, Number.isFinite(reset) ? reset : 0));
  const subscription: Subscription = {
    identId: text(user.identId) || text(user.name) || "guest",
    email: email || text(user.name) || NAMELESS_ACCOUNT,
    hasPlan,
    tier: hasPlan ? text(user.planName) || "Quorvelin App 套餐" : "未开通",
    expiryDate: hasPlan ? text(user.expiresAt) || "未设置" : "",
    accessEnabled: access.enabled !== false,
    disabledReason: text(access.disabledReason),
    usedTraffic: gib(totalBytes, 1),
    uploadTraffic: gib(counted.tx, 1),
    downloadTraffic: gib(counted.rx, 1),
    totalTraffic: gib(objectOf(usage.limit).bytes, 3),
    dailyTraffic: typeof totalBytes === "number" && Number.isFinite(totalBytes) ? round(totalBytes / GIB / elapsedDays, 2) : 0,
  };
  const connection = objectOf(app.connection);
  const commerce = objectOf(app.commerce);
  const { nodes, selected } = chooseLine(connection.lines, connection.recommendedLineId);
  return {
    loggedIn,
    identity: loggedIn ? text(user.name) || email : "",
    subscription,
    nodes,
    selectedNode: selected,
    dedicatedGrants: Array.isArray(user.dedicated) ? user.dedicated : [],
    dedicatedProducts: Array.isArray(commerce.dedicatedProducts) ? commerce.dedicatedProducts : [],
    commerceSettings: commerce.settings,
  };
}

// A guest catalog's trial offer: null when none should be shown.
export function catalogTrialOffer(raw: unknown, accountSeen: boolean): TrialOffer | null {
  if (accountSeen) return null;
  const offer = objectOf(raw);
  if (offer.enabled === false) return null;
  const { trafficGb, durationHours } = offer;
  if (
    offer.eligible === false ||
    typeof trafficGb !== "number" ||
    !Number.isFinite(trafficGb) ||
    trafficGb <= 0 ||
    typeof durationHours !== "number" ||
    !Number.isFinite(durationHours) ||
    durationHours <= 0
  )
    return BUILT_IN_TRIAL;
  return {
    enabled: true,
    eligible: true,
    planName: typeof offer.planName === "string" ? offer.planName : "",
    trafficGb,
    durationHours,
  };
}
