// Guarded storage: a throwing store counts as empty and failed writes are ignored.
function store(kind: "local" | "session"): Storage | null {
  try {
    return kind === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function storageUsable(kind: "local" | "session" = "local"): boolean {
  try {
    const s = store(kind);
    if (!s) return false;
    s.getItem(KEYS.skin);
    return true;
  } catch {
    return false;
  }
}

export function readKey(key: string, kind: "local" | "session" = "local"): string | null {
  try {
    return store(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string, kind: "local" | "session" = "local"): boolean {
  try {
    const s = store(kind);
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string, kind: "local" | "session" = "local"): void {
  try {
    store(kind)?.removeItem(key);
  } catch {
    /* ignored */
  }
}

export const KEYS = {
  lastLoginEmail: "quorvelin.lastLoginEmail",
  legacyLoginEmail: "halvo.lastLoginEmail",
  forceUpdate: "quorvelin.forceUpdateRequirement",
  installationReported: "quorvelin.installationReported.v1",
  installationAttempted: "quorvelin.installationAttempted.v1",
  accountSeen: "quorvelin.hasAuthenticatedAccount.v1",
  skin: "pqs05-skin",
  // The signed-in account as last shown, for a start while the service
  // cannot be reached; removed at sign-out.
  accountCache: "quorvelin.accountCache.v1",
} as const;

// The remembered e-mail at start; a legacy value from the old brand is discarded.
export function rememberedEmail(): string {
  const current = readKey(KEYS.lastLoginEmail) ?? "";
  if (current) return current;
  const legacy = readKey(KEYS.legacyLoginEmail) ?? "";
  const lowered = legacy.trim().toLowerCase();
  if (lowered.includes("trelvox") || lowered.includes("trel-vox")) {
    removeKey(KEYS.legacyLoginEmail);
    return "";
  }
  return legacy;
}
