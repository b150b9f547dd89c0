// A control that reads a field when it is pressed reads it once the keys
// typed before the press have reached it.
//
// The desktop's web view hands keys to the page one at a time, each once the
// page took the one before, while a mouse press travels beside them: a click
// may come before keys typed earlier (Return travels with the keys and never
// does). The shell counts the key presses it hands to the view and notes the
// count at each mouse button press; its document-start script counts the
// keys the page received (`window.quorvelinKeys.seen`). So a press first asks
// the shell for its count (handler `quorvelinKeys`) and waits until the
// page's own count has reached it, then one task more, so each of those keys
// has put its text into the field. The wait is bounded (KEYS_WAIT_MS): a key
// that never reaches the page holds no press for long. Without the shell (a
// browser) there is nothing to wait for.

export const KEYS_WAIT_MS = 3000;

interface KeysSeen {
  readonly seen: number;
}
interface KeysHandler {
  postMessage(message: unknown): Promise<unknown>;
}
type DesktopWindow = Window & {
  quorvelinKeys?: KeysSeen;
  webkit?: { messageHandlers?: Record<string, KeysHandler | undefined> };
};

export async function keysBeforePress(target: Window = window, boundMs = KEYS_WAIT_MS): Promise<void> {
  const desktop = target as DesktopWindow;
  const counted = desktop.quorvelinKeys;
  const handler = desktop.webkit?.messageHandlers?.quorvelinKeys;
  if (!counted || !handler) return;
  let handed: number;
  try {
    handed = Number(await handler.postMessage(null));
  } catch {
    return;
  }
  if (Number.isFinite(handed) && counted.seen < handed) {
    await new Promise<void>((resolve) => {
      const done = () => {
        target.removeEventListener("keydown", check, true);
        target.clearTimeout(timer);
        resolve();
      };
      // Listening after the shell's counter, so the count already includes this key.
      const check = () => {
        if (counted.seen >= handed) done();
      };
      const timer = target.setTimeout(done, boundMs);
      target.addEventListener("keydown", check, true);
    });
  }
  // The last key's own events (its input into the field) run in the task that
  // delivered it: read in the next one.
  await new Promise<void>((resolve) => target.setTimeout(resolve, 0));
}
