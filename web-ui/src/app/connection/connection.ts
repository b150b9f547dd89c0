// The home screen's connection: the lines offered, whether the tunnel is up
// or coming up, the exit country and the measured speeds.
import { speedText } from "../../lib/format";
import { WAITING_LINE, type LineRecord } from "../../lib/lines";
import { settle } from "../store";

export interface TrafficSample {
  down: number;
  up: number;
  at: number;
}

export interface ConnectionState {
  nodes: LineRecord[];
  selectedNode: LineRecord;
  isConnected: boolean;
  isVpnConnecting: boolean;
  exitCountryCode: string;
  nativeDownloadSpeed: string;
  nativeUploadSpeed: string;
  // Nothing answers for the VPN service (its status says "unavailable").
  serviceStopped: boolean;
  // The last byte counters, the base of the next speed.
  sample: TrafficSample | null;
}

// Only the next speed reads the last sample: a poll that moves it alone (the
// counters stood still, the speeds were already nothing) renders nothing.
export const UNRENDERED_CONNECTION: readonly (keyof ConnectionState)[] = ["sample"];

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
  | { type: "signedOut" };

export interface VpnStatus {
  connected: boolean;
  connecting: boolean;
  stopped: boolean;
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
    isConnected: false,
    isVpnConnecting: false,
    exitCountryCode: "",
    nativeDownloadSpeed: IDLE_SPEED,
    nativeUploadSpeed: IDLE_SPEED,
    serviceStopped: false,
    sample: null,
  };
}

// What one vpn_status answer says, read defensively.
export function vpnStatus(data: unknown): VpnStatus {
  const d = data && typeof data === "object" ? (data as Record<string, any>) : {};
  const connected = Boolean(d.connected);
  const status: VpnStatus = {
    connected,
    connecting: Boolean(d.connecting) && !connected,
    stopped: d.status === "unavailable",
  };
  if (typeof d.exitCountryCode === "string") status.exitCountryCode = d.exitCountryCode;
  if (typeof d.countryPreference === "string") status.countryPreference = d.countryPreference.trim().toUpperCase();
  const down = d.sample?.downloadBytes;
  const up = d.sample?.uploadBytes;
  if (typeof down === "number" && typeof up === "number" && Number.isFinite(down) && Number.isFinite(up)) {
    status.downloadBytes = down;
    status.uploadBytes = up;
  }
  return status;
}

function takeStatus(state: ConnectionState, s: VpnStatus, at: number): ConnectionState {
  const next: ConnectionState = {
    ...state,
    serviceStopped: s.stopped,
    isConnected: s.connected,
    isVpnConnecting: s.connecting,
    exitCountryCode: s.exitCountryCode ?? state.exitCountryCode,
  };
  if (!s.connected) {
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

export function connectionReducer(state: ConnectionState, action: ConnectionAction): ConnectionState {
  switch (action.type) {
    case "lines":
      return { ...state, nodes: action.nodes, selectedNode: action.selected };
    case "attempting":
      return settle(state, { ...state, isVpnConnecting: true });
    case "accepted":
      return settle(state, { ...state, isConnected: false, isVpnConnecting: true });
    case "off":
      return settle(state, { ...state, isConnected: false, isVpnConnecting: false });
    case "notConnected":
      return settle(state, { ...state, isConnected: false });
    case "status":
      return settle(state, takeStatus(state, action.status, action.at));
    case "signedOut":
      return {
        ...state,
        nodes: [],
        selectedNode: WAITING_LINE,
        isConnected: false,
        isVpnConnecting: false,
        exitCountryCode: "",
      };
  }
}
