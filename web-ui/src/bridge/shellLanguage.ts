// Tells the desktop shell which language the page shows, so that its native
// alerts speak the same one. A plain message to the shell's handler
// "quorvelinLanguage" with the language code; nothing answers it, and outside
// the shell (a browser, the tests) there is nobody to tell.

export const LANGUAGE_HANDLER_NAME = "quorvelinLanguage";

interface PlainHandler {
  postMessage(message: unknown): unknown;
}

export function tellShellLanguage(code: string): void {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, PlainHandler | undefined> } };
  try {
    w.webkit?.messageHandlers?.[LANGUAGE_HANDLER_NAME]?.postMessage(code);
  } catch {
    // The shell went away with the page; nothing to tell.
  }
}
