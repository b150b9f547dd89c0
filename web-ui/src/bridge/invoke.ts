// The page's only road to the native side. The desktop shell registers a
// WebKit script-message handler with reply named "quorvelin"; each call posts
// {"cmd": name, "args": {...}} and the handler's reply resolves the promise
// with the command's result envelope, or rejects with a plain error text.
// Names and arguments are typed by the command table (commands.ts), the data
// of a reply by the reply table (replies.ts).

import type { ArgsParameter, CommandName } from "./commands";
import type { Loose, ReplyOf, TypedReply } from "./replies";

// The data of a command the reply table does not list is not read.
export type ReplyData<K extends CommandName> = K extends TypedReply ? ReplyOf<K> : unknown;

export interface BridgeResponse<D = unknown> {
  ok: boolean;
  message?: string;
  code?: unknown;
  // The account payload some commands carry beside their data.
  app?: Loose;
  data?: D;
}

export const HANDLER_NAME = "quorvelin";

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function handler(): MessageHandler | undefined {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } };
  return w.webkit?.messageHandlers?.[HANDLER_NAME];
}

function asText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason ?? "");
}

// No time-out of our own: the command decides how long it takes.
export async function invoke<K extends CommandName>(
  cmd: K,
  ...rest: ArgsParameter<K>
): Promise<BridgeResponse<ReplyData<K>>> {
  const args = rest[0] ?? {};
  const h = handler();
  if (!h) throw "invoke channel unavailable";
  let reply: unknown;
  try {
    reply = await h.postMessage({ cmd, args });
  } catch (reason) {
    throw asText(reason);
  }
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw "malformed reply";
    }
  }
  if (!reply || typeof reply !== "object") throw "malformed reply";
  // The one place the reply's shape is taken on trust; readers still look at
  // each member's type before they use it.
  return reply as BridgeResponse<ReplyData<K>>;
}
