// Application updates: what the last check found and whether an update is
// forced. A forced update locks the page until the running version reaches it;
// the lock is remembered across starts (the stored requirement).
import { satisfies } from "../../lib/version";
import { objectOf } from "../text";
import whereInstalled from "./whereInstalled.json";

export interface UpdateState {
  available: boolean;
  forceUpdate: boolean;
  latestVersion: string;
  currentVersion: string;
  notes: unknown;
}

export interface UpdatesState {
  update: UpdateState;
  // The first automatic check has neither answered nor run out of time.
  initialUpdateCheckPending: boolean;
  // What the start said of an update that did not go in ("" when nothing).
  notInstalled: string;
}

export type UpdatesAction =
  | { type: "checked"; data: unknown }
  | { type: "currentVersion"; version: string }
  | { type: "firstCheckOver" }
  | { type: "notInstalled"; text: string };

const text = (v: unknown) => (typeof v === "string" ? v : "");

const NO_UPDATE: UpdateState = { available: false, forceUpdate: false, latestVersion: "", currentVersion: "", notes: undefined };

// The remembered requirement: a forced update to its version, else none.
export function storedUpdate(raw: string | null): UpdateState {
  if (!raw) return NO_UPDATE;
  try {
    const parsed = JSON.parse(raw);
    const latest = typeof parsed?.latestVersion === "string" ? parsed.latestVersion.trim() : "";
    return latest ? { ...NO_UPDATE, available: true, forceUpdate: true, latestVersion: latest } : NO_UPDATE;
  } catch {
    return NO_UPDATE;
  }
}

// What is remembered for the next start: the forced version, or nothing.
export function requirementToStore(u: UpdateState): string | null {
  return u.forceUpdate && u.latestVersion ? JSON.stringify({ latestVersion: u.latestVersion }) : null;
}

export const forcePending = (u: UpdateState) => u.available && u.forceUpdate;

export function initialUpdates(stored: string | null): UpdatesState {
  return { update: storedUpdate(stored), initialUpdateCheckPending: true, notInstalled: "" };
}

function checked(prev: UpdateState, data: unknown): UpdateState {
  const d = objectOf(data);
  const available = Boolean(d.available);
  return {
    available,
    forceUpdate: available && Boolean(d.forceUpdate),
    latestVersion: text(d.latestVersion) || prev.latestVersion,
    currentVersion: text(d.currentVersion) || prev.currentVersion,
    notes: objectOf(d.manifest).notes,
  };
}

export function updatesReducer(state: UpdatesState, action: UpdatesAction): UpdatesState {
  switch (action.type) {
    case "checked":
      return { ...state, update: checked(state.update, action.data) };
    case "currentVersion": {
      const prev = state.update;
      // Running the forced version (or a later one) lifts the lock.
      const reached = prev.forceUpdate && satisfies(action.version, prev.latestVersion);
      const update = reached
        ? { ...prev, available: false, forceUpdate: false, currentVersion: action.version }
        : { ...prev, currentVersion: action.version };
      return { ...state, update };
    }
    case "firstCheckOver":
      return state.initialUpdateCheckPending ? { ...state, initialUpdateCheckPending: false } : state;
    case "notInstalled":
      return { ...state, notInstalled: action.text };
  }
}

// The code of an install refused because of where the application lives
// (trying again there can only be refused again) and its reasons: one list,
// which the back end's build reads too.
export const REFUSED_WHERE_INSTALLED = whereInstalled.code;
export const WHERE_INSTALLED_REASONS: readonly string[] = whereInstalled.reasons;

// What the user can do instead, the one thing that fits why it was refused
// (the answer's `reason`): a copy in a folder the user cannot write is updated
// by whoever can write there, or reinstalled in a folder of the user's own; a
// folder whose file system cannot swap two folders in one step (NFS, vfat)
// needs the application on this computer's own disk; a folder that is a mount
// of its own, in an overlay's lower layer (it came with the system image) or
// set so that it cannot change needs a folder that can be replaced, or the
// setting lifted.
export const WHERE_INSTALLED_ADVICE: Record<string, string> = {
  not_writable: "你可以：请管理员为你更新 Quorvelin，或把它重新安装到你自己可以写入的文件夹（例如你的主文件夹）并在那里更新。",
  cannot_swap: "你可以：把 Quorvelin 重新安装到本机自身磁盘上的文件夹并在那里更新，或请管理员为你更新。",
  own_mount: "你可以：把 Quorvelin 重新安装到一个普通文件夹（不是单独挂载的位置，例如你的主文件夹中的文件夹）并在那里更新，或请管理员为你更新。",
  overlay_lower_layer: "你可以：把 Quorvelin 重新安装到一个新建的文件夹（不是系统映像自带的文件夹）并在那里更新，或请管理员为你更新。",
  fixed_folder: "你可以：请管理员取消应用目录及其所在目录的不可更改（或只能追加）设置后再更新，或把 Quorvelin 重新安装到其他文件夹并在那里更新。",
};

// A reason the list does not hold (or none) borrows no other's instruction:
// what fits any refusal of where the application lives.
export const WHERE_INSTALLED_ANY_ADVICE = "你可以：请管理员为你更新 Quorvelin，或把它重新安装到其他文件夹并在那里更新。";

export function whereInstalledAdvice(data: unknown): string {
  const reason = objectOf(data).reason;
  return typeof reason === "string" && WHERE_INSTALLED_REASONS.includes(reason) && Object.hasOwn(WHERE_INSTALLED_ADVICE, reason)
    ? WHERE_INSTALLED_ADVICE[reason]
    : WHERE_INSTALLED_ANY_ADVICE;
}

// A download that failed is worded by the page from the answer's code: its
// own sentence and the status code, never what a server or a library said.
const DOWNLOAD_FAILURES: Record<string, string> = {
  update_download_failed: "更新包下载失败",
  update_read_failed: "读取更新包失败",
  update_signature_download_failed: "更新包签名下载失败",
};

export function downloadFailureText(code: string | undefined, data: unknown): string | undefined {
  const sentence = code && Object.hasOwn(DOWNLOAD_FAILURES, code) ? DOWNLOAD_FAILURES[code] : undefined;
  if (!sentence) return undefined;
  const status = objectOf(data).status;
  return Number.isInteger(status) && (status as number) >= 100 && (status as number) <= 599 ? `${sentence}：HTTP ${status}` : sentence;
}
