// The home screen's connection: the lines offered, whether the tunnel is up
// or coming up, the exit country and the measured speeds.
import { speedText } from "../../lib/format";
import { WAITING_LINE, type LineRecord } from "../../lib/lines";
import type { VpnStatusReply } from "../../bridge/replies";
import { settle } from "../store";

export interface TrafficSample {
  down: number;
  up: number;
  at: number;
}

// What the page shows of the connection: up, coming up, down, or down with
// nothing answering for the VPN service (its status says "unavailable").
export type PagePhase = "off" | "connecting" | "connected" | "unavailable";

export interface ConnectionState {
  nodes: LineRecord[];
  selectedNode: LineRecord;
  phase: PagePhase;
  // What the last status poll said; an attempt that ends without one falls
  // back to it (a stopped service stays shown as stopped).
  polled: PagePhase;
  exitCountryCode: string;
  nativeDownloadSpeed: string;
  nativeUploadSpeed: string;
  // The last byte counters, the base of the next speed.
  sample: TrafficSample | null;
  // Connect attempts the service took that failed.
  failedAttempts: number;
  resolverNotice: ResolverNotice;
}

// The notice that the VPN service rebuilt the machine's resolver file (it
// was lost while the tunnel was up, and names may not resolve until the user
// reconnects): none, shown, or put away by the user or by a connect. It
// stays shown until then, whatever the polls say. The service keeps saying
// so until the next connect, so a notice put away comes back only once the
// service stopped saying so and says it anew (a poll sent before a connect
// reached the service may still say so).
export type ResolverNotice = "none" | "shown" | "putAway";

// Only the next speed reads the last sample: a poll that moves it alone (the
// counters stood still, the speeds were already nothing) renders nothing.
export const UNRENDERED_CONNECTION: readonly (keyof ConnectionState)[] = ["sample", "polled"];

export type ConnectionAction =
  | { type: "lines"; nodes: LineRecord[]; selected: LineRecord }
  // A connect is being asked for.
  | { type: "attempting" }
  // The service took the connect: the attempt runs until a status says otherwise.
  | { type: "accepted" }
  // Not connected, and no attempt running.
  | { type: "off" }
  // A connect refused because the plan has run out: only the claim of a connection goes.
  | { type: "notConnected" }
  | { type: "status"; status: VpnStatus; at: number }
  // The first status sent after a connect was taken finds it failed.
  | { type: "attemptFailed" }
  // A disconnect's answer says the service rebuilt the resolver file.
  | { type: "resolverRebuilt" }
  // The user put the resolver notice away.
  | { type: "resolverNoticePutAway" }
  | { type: "signedOut" };

export interface VpnStatus {
  phase: PagePhase;
  // The last connect attempt failed.
  failed?: boolean;
  // The service rebuilt the machine's resolver file (it says so until the next connect).
  resolverRebuilt?: boolean;
  exitCountryCode?: string;
  countryPreference?: string;
  downloadBytes?: number;
  uploadBytes?: number;
}

const IDLE_SPEED = "0 B/s";

export function initialConnection(): ConnectionState {
  return {
    nodes: [],
    selectedNode: WAITING_LINE,
    phase: "off",
    polled: "off",
    exitCountryCode: "",
    nativeDownloadSpeed: IDLE_SPEED,
    nativeUploadSpeed: IDLE_SPEED,
    sample: null,
    failedAttempts: 0,
    resolverNotice: "none",
  };
}

// The phase one status answer gives: its flags first, then whether the
// service answered at all.
export function phaseOf(data: VpnStatusReply): PagePhase {
  // A flag is only a flag when it is one.
  if (data.connected === true) return "connected";
  if (data.connecting === true) return "connecting";
  return data.status === "unavailable" ? "unavailable" : "off";
}

// What one vpn_status answer says. The back end sends the country as the one
// normal form it keeps, so it is taken as it comes.
export function vpnStatus(reply: VpnStatusReply | null | undefined): VpnStatus {
  const data: VpnStatusReply = reply && typeof reply === "object" ? reply : {};
  const status: VpnStatus = { phase: phaseOf(data) };
  if (data.status === "failed") status.failed = true;
  if (data.resolverRebuilt === true) status.resolverRebuilt = true;
  if (typeof data.exitCountryCode === "string") status.exitCountryCode = data.exitCountryCode;
  if (typeof data.countryPreference === "string") status.countryPreference = data.countryPreference;
  const down = data.sample?.downloadBytes;
  const up = data.sample?.uploadBytes;
  if (typeof down === "number" && typeof up === "number" && Number.isFinite(down) && Number.isFinite(up)) {
    status.downloadBytes = down;
    status.uploadBytes = up;
  }
  return status;
}

// The resolver notice once the service said whether it rebuilt the file.
function resolverNoticeAfter(notice: ResolverNotice, rebuilt: boolean): ResolverNotice {
  if (rebuilt) return notice === "none" ? "shown" : notice;
  return notice === "putAway" ? "none" : notice;
}

function takeStatus(state: ConnectionState, s: VpnStatus, at: number): ConnectionState {
  const next: ConnectionState = {
    ...state,
    phase: s.phase,
    polled: s.phase,
    exitCountryCode: s.exitCountryCode ?? state.exitCountryCode,
    resolverNotice: resolverNoticeAfter(state.resolverNotice, s.resolverRebuilt === true),
  };
  if (s.phase !== "connected") {
    return { ...next, sample: null, nativeDownloadSpeed: IDLE_SPEED, nativeUploadSpeed: IDLE_SPEED };
  }
  if (s.downloadBytes === undefined || s.uploadBytes === undefined) return next;
  const sample = { down: Math.max(0, s.downloadBytes), up: Math.max(0, s.uploadBytes), at };
  const prev = state.sample;
  if (!prev) return { ...next, sample };
  const seconds = (sample.at - prev.at) / 1000;
  if (!(seconds > 0) || seconds > 30) return { ...next, sample };
  return {
    ...next,
    sample,
    nativeDownloadSpeed: speedText(sample.down >= prev.down ? (sample.down - prev.down) / seconds : 0),
    nativeUploadSpeed: speedText(sample.up >= prev.up ? (sample.up - prev.up) / seconds : 0),
  };
}

// Down, as the last poll knew it: stopped when the service did not answer.
const settled = (state: ConnectionState): PagePhase => (state.polled === "unavailable" ? "unavailable" : "off");

export function connectionReducer(state: ConnectionState, action: ConnectionAction): ConnectionState {
  switch (action.type) {
    case "lines":
      return { ...state, nodes: action.nodes, selectedNode: action.selected };
    case "attempting":
      return settle(state, {
        ...state,
        phase: state.phase === "connected" ? "connected" : "connecting",
        resolverNotice: state.resolverNotice === "shown" ? "putAway" : state.resolverNotice,
      });
    case "accepted":
      return settle(state, { ...state, phase: "connecting" });
    case "off":
      return settle(state, { ...state, phase: settled(state) });
    case "notConnected":
      return settle(state, { ...state, phase: state.phase === "connected" ? settled(state) : state.phase });
    case "status":
      return settle(state, takeStatus(state, action.status, action.at));
    case "attemptFailed":
      return { ...state, failedAttempts: state.failedAttempts + 1 };
    case "resolverRebuilt":
      return settle(state, { ...state, resolverNotice: resolverNoticeAfter(state.resolverNotice, true) });
    case "resolverNoticePutAway":
      return settle(state, { ...state, resolverNotice: state.resolverNotice === "shown" ? "putAway" : state.resolverNotice });
    case "signedOut":
      return {
        ...state,
        nodes: [],
        selectedNode: WAITING_LINE,
        phase: settled(state),
        exitCountryCode: "",
      };
  }
}
