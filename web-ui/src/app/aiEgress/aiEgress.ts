// The exit for AI services shown on the settings screen. Each account starts
// a new epoch: answers that began in an older epoch are dropped. Each view
// taken starts a new generation: a refresh that began before it does not
// overwrite it and does not report a failure over it.
import type { AiEgressView } from "../../lib/account";

export interface AiEgressState {
  aiEgress: AiEgressView | null;
  aiEgressApplying: boolean;
  aiEgressSyncError: string;
  aiEgressRefreshing: boolean;
  // The account whose AI exit this is.
  identity: string;
  epoch: number;
  generation: number;
}

export type AiEgressAction =
  // An account payload arrived for `identity` ("" when signed out).
  | { type: "account"; identity: string }
  | { type: "view"; view: AiEgressView }
  | { type: "refreshing"; on: boolean }
  | { type: "applying"; on: boolean }
  | { type: "notSignedIn" }
  // A refresh begun in `epoch` and `generation` brought no view.
  | { type: "refreshFailed"; epoch: number; generation: number; message: string }
  // The wait begun in `epoch` ran out with no view.
  | { type: "waitOver"; epoch: number }
  | { type: "signedOut" };

export const AI_EGRESS_TIMEOUT = "获取 AI 线路超时，请重试";
export const AI_EGRESS_FAILED = "AI 线路暂时获取失败，请重试";

export function initialAiEgress(): AiEgressState {
  return {
    aiEgress: null,
    aiEgressApplying: false,
    aiEgressSyncError: "",
    aiEgressRefreshing: false,
    identity: "",
    epoch: 0,
    generation: 0,
  };
}

// The failure shown for a refresh that brought no AI exit.
export const refreshFailureText = (message: string) =>
  /timeout/i.test(message) || message.includes("超时") ? AI_EGRESS_TIMEOUT : AI_EGRESS_FAILED;

// A picker's code: trimmed, ASCII letters upper-cased (empty = automatic).
export const aiEgressCode = (raw: string) => (raw ?? "").trim().replace(/[a-z]/g, (c) => c.toUpperCase());

function newEpoch(state: AiEgressState, identity: string): AiEgressState {
  return {
    ...state,
    identity,
    epoch: state.epoch + 1,
    aiEgress: null,
    aiEgressSyncError: "",
    aiEgressRefreshing: false,
  };
}

export function aiEgressReducer(state: AiEgressState, action: AiEgressAction): AiEgressState {
  switch (action.type) {
    case "account":
      return action.identity === state.identity ? state : newEpoch(state, action.identity);
    case "view":
      return { ...state, aiEgress: action.view, generation: state.generation + 1, aiEgressSyncError: "" };
    case "refreshing":
      return state.aiEgressRefreshing === action.on ? state : { ...state, aiEgressRefreshing: action.on };
    case "applying":
      return state.aiEgressApplying === action.on ? state : { ...state, aiEgressApplying: action.on };
    case "notSignedIn":
      return { ...state, aiEgressSyncError: "请先登录后再获取 AI 线路" };
    case "refreshFailed":
      if (action.epoch !== state.epoch || action.generation !== state.generation || state.aiEgress) return state;
      return { ...state, aiEgressSyncError: refreshFailureText(action.message) };
    case "waitOver":
      if (action.epoch !== state.epoch || state.aiEgress) return state;
      return { ...state, aiEgressSyncError: AI_EGRESS_TIMEOUT };
    case "signedOut":
      return newEpoch(state, "");
  }
}
