import { describe, expect, it, vi } from "vitest";
import { keysBeforePress } from "./keysBeforePress";

// A window as the shell makes it: its own count of the keys the page took,
// raised by `key()`, and the handler that answers the count at the last press.
function desktopWindow(handed: number | (() => Promise<unknown>)) {
  const target = new EventTarget() as EventTarget & Record<string, unknown>;
  let seen = 0;
  target.quorvelinKeys = { get seen() { return seen; } };
  target.webkit = {
    messageHandlers: {
      quorvelinKeys: { postMessage: typeof handed === "number" ? () => Promise.resolve(handed) : handed },
    },
  };
  target.setTimeout = (fn: () => void, ms?: number) => setTimeout(fn, ms);
  target.clearTimeout = (id: number) => clearTimeout(id);
  const key = () => {
    seen += 1;
    target.dispatchEvent(new Event("keydown"));
  };
  return { window: target as unknown as Window, key };
}

describe("keysBeforePress", () => {
  it.each([
    ["the keys before the press have all come", 2, 2, false],
    ["keys are still on their way", 3, 1, true],
  ])("%s", async (_name, handed, alreadySeen, waits) => {
    const { window, key } = desktopWindow(handed);
    for (let i = 0; i < alreadySeen; i += 1) key();
    let done = false;
    const waiting = keysBeforePress(window, 60_000).then(() => {
      done = true;
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(done).toBe(!waits);
    for (let i = alreadySeen; i < handed; i += 1) key();
    await waiting;
    expect(done).toBe(true);
  });

  it("waits no longer than its bound for a key that never comes", async () => {
    vi.useFakeTimers();
    try {
      const { window } = desktopWindow(5);
      let done = false;
      const waiting = keysBeforePress(window, 3000).then(() => {
        done = true;
      });
      await vi.advanceTimersByTimeAsync(2999);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(2);
      await waiting;
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("waits as long as keys keep coming, however long that is", async () => {
    vi.useFakeTimers();
    try {
      const { window, key } = desktopWindow(3);
      let done = false;
      const waiting = keysBeforePress(window, 3000).then(() => {
        done = true;
      });
      await vi.advanceTimersByTimeAsync(2500);
      key();
      await vi.advanceTimersByTimeAsync(2500);
      key();
      await vi.advanceTimersByTimeAsync(2500);
      expect(done).toBe(false);
      key();
      await vi.advanceTimersByTimeAsync(1);
      await waiting;
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("waits once for a key that never reached the page, never again in the same document", async () => {
    vi.useFakeTimers();
    try {
      // The shell counted 3 keys, the page got 2, then both count 2 more.
      let handed = 3;
      const { window, key } = desktopWindow(() => Promise.resolve(handed));
      key();
      key();
      const first = keysBeforePress(window, 3000);
      await vi.advanceTimersByTimeAsync(3001);
      await first;
      key();
      key();
      handed = 5;
      let done = false;
      const second = keysBeforePress(window, 3000).then(() => {
        done = true;
      });
      await vi.advanceTimersByTimeAsync(1);
      expect(done).toBe(true);
      await second;
      // A key still on its way is waited for as before.
      handed = 6;
      done = false;
      const third = keysBeforePress(window, 3000).then(() => {
        done = true;
      });
      await vi.advanceTimersByTimeAsync(1000);
      expect(done).toBe(false);
      key();
      await vi.advanceTimersByTimeAsync(1);
      await third;
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers at once without the shell, or when the shell refuses", async () => {
    await keysBeforePress(new EventTarget() as unknown as Window);
    const { window } = desktopWindow(() => Promise.reject(new Error("commands are not available to this page")));
    await keysBeforePress(window);
  });
});
