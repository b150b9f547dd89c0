// Which failures mean the sign-in is gone.
const INVALID_CODES = new Set([
  "APP_DEVICE_LOGIN_REMOVED",
  "APP_DEVICE_SESSION_MISMATCH",
  "APP_SESSION_NOT_DEVICE_BOUND",
  "APP_DEVICE_ID_REQUIRED",
  "SESSION_REVOKED",
  "SESSION_INVALID",
  "SESSION_REQUIRED",
  "ACCOUNT_NOT_FOUND",
  "ACCOUNT_DISABLED",
]);

const INVALID_TEXTS: [string, string][] = [
  ["登录授权已被移除", "APP_DEVICE_LOGIN_REMOVED"],
  ["设备授权已变更，请重新登录", "APP_DEVICE_LOGIN_REMOVED"],
  ["登录凭证与当前设备不匹配", "APP_DEVICE_SESSION_MISMATCH"],
  ["该登录凭证不属于这台设备", "APP_SESSION_NOT_DEVICE_BOUND"],
  ["请升级到最新版 App 后重新登录", "APP_DEVICE_ID_REQUIRED"],
  ["登录已失效，请重新登录", "SESSION_REVOKED"],
  ["账号不存在或已被删除，请重新登录", "ACCOUNT_NOT_FOUND"],
  ["账号已停用，如有疑问请联系客服", "ACCOUNT_DISABLED"],
];

// Answers the session-invalid code an error stands for, or null.
export function sessionInvalidCode(err: unknown): string | null {
  let code = "";
  let message = "";
  if (typeof err === "string") {
    message = err;
  } else if (err && typeof err === "object") {
    const e = err as { code?: unknown; data?: { code?: unknown }; message?: unknown };
    if (typeof e.code === "string" && e.code.trim()) code = e.code.trim();
    else if (e.data && typeof e.data === "object" && typeof e.data.code === "string" && e.data.code.trim())
      code = e.data.code.trim();
    if (typeof e.message === "string") message = e.message;
  }
  if (code) return INVALID_CODES.has(code) ? code : null;
  for (const [text, mapped] of INVALID_TEXTS) if (message.includes(text)) return mapped;
  return null;
}
