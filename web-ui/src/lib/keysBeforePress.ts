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
// has put its text into the field. The wait is bounded: it ends once no key
// has come for KEYS_WAIT_MS (a key still on its way on a loaded machine
// keeps it going). Should the shell have counted a key that never reached
// this document, it ends a wait that way once: from then on this document's
// presses take it as lost and do not wait for it again. Without the shell
// (a browser) there is nothing to wait for.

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

// Per document: keys the shell counted that never reached it.
const lostKeys = new WeakMap<Window, number>();

export async function keysBeforePress(target: Window = window, quietMs = KEYS_WAIT_MS): Promise<void> {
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
  const expected = handed - (lostKeys.get(target) ?? 0);
  if (Number.isFinite(expected) && counted.seen < expected) {
    await new Promise<void>((resolve) => {
      const done = () => {
        target.removeEventListener("keydown", check, true);
        target.clearTimeout(timer);
        resolve();
      };
      const giveUp = () => {
        lostKeys.set(target, (lostKeys.get(target) ?? 0) + (expected - counted.seen));
        done();
      };
      let timer = target.setTimeout(giveUp, quietMs);
      // Listening after the shell's counter, so the count already includes this key.
      const check = () => {
        if (counted.seen >= expected) return done();
        target.clearTimeout(timer);
        timer = target.setTimeout(giveUp, quietMs);
      };
      target.addEventListener("keydown", check, true);
    });
  }
  // The last key's own events (its input into the field) run in the task that
  // delivered it: read in the next one.
  await new Promise<void>((resolve) => target.setTimeout(resolve, 0));
}
