import type { BridgeResponse } from "../bridge/invoke";

// A failed answer turned into an error value the screens can show.
export class CommandError extends Error {
  code?: string;
  data?: unknown;
  constructor(message: string, code?: string, data?: unknown) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

export function failureOf(answer: BridgeResponse, fallback: string): CommandError {
  const text = typeof answer.message === "string" ? answer.message.trim() : "";
  const data = answer.data;
  let code: string | undefined;
  if (typeof answer.code === "string") code = answer.code;
  else if (data && typeof data === "object" && typeof (data as { code?: unknown }).code === "string")
    code = (data as { code: string }).code;
  return new CommandError(text || fallback, code, data);
}
