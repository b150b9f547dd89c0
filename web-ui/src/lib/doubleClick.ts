// A double click is one click. Pressing a big button twice in quick
// succession is a desktop habit: the second press, within the desktop's
// double-click interval of the first, belongs to the same click and must not
// act again (on the connect button it would cancel what the first started).
// The desktop shell states the toolkit's interval before the page's script
// runs (`window.quorvelinDesktop.doubleClickMs`); without it, 400 ms.

export const DEFAULT_DOUBLE_CLICK_MS = 400;
const LONGEST_DOUBLE_CLICK_MS = 10_000;

// The interval the shell stated, when it is a whole number of milliseconds
// within 0..10 s; else the default.
export function doubleClickInterval(facts: unknown = (globalThis as { quorvelinDesktop?: unknown }).quorvelinDesktop): number {
  const ms = (facts as { doubleClickMs?: unknown } | null | undefined)?.doubleClickMs;
  return typeof ms === "number" && Number.isInteger(ms) && ms >= 0 && ms <= LONGEST_DOUBLE_CLICK_MS ? ms : DEFAULT_DOUBLE_CLICK_MS;
}

// Remembers the last press of the click that acted; `sameClick(now)` says
// whether a press at `now` (milliseconds of one monotonic clock) is part of
// that click: within the interval of the press before it, as the desktop
// counts a slow triple click. A press that is not starts the next click.
export function clickGrouper(interval: () => number = doubleClickInterval) {
  let last: number | undefined;
  return {
    sameClick(now: number): boolean {
      const same = last !== undefined && now >= last && now - last < interval();
      last = now;
      return same;
    },
  };
}
