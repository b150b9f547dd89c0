// A double click is one click. Pressing a big button twice in quick
// succession is a desktop habit: the later presses of a multiple click belong
// to the click of the first and must not act again (on the connect button
// they would cancel what the first started; on what opened a page they would
// act on what the page put under the pointer). The presses are grouped the
// way the desktop groups them, by the time each press was made, however late
// a busy page gets to handle it. The desktop shell states the toolkit's
// interval before the page's script runs (`window.quorvelinDesktop.doubleClickMs`);
// without it, 400 ms.

export const DEFAULT_DOUBLE_CLICK_MS = 400;
// How far the pointer may move between two presses of a multiple click
// (GTK's default double-click distance).
export const DOUBLE_CLICK_DISTANCE_PX = 5;
const LONGEST_DOUBLE_CLICK_MS = 10_000;

// The interval the shell stated, when it is a whole number of milliseconds
// within 0..10 s; else the default.
export function doubleClickInterval(facts: unknown = (globalThis as { quorvelinDesktop?: unknown }).quorvelinDesktop): number {
  const ms = (facts as { doubleClickMs?: unknown } | null | undefined)?.doubleClickMs;
  return typeof ms === "number" && Number.isInteger(ms) && ms >= 0 && ms <= LONGEST_DOUBLE_CLICK_MS ? ms : DEFAULT_DOUBLE_CLICK_MS;
}

// A press as its event tells it: when it was made (the event's own time
// stamp, not the moment a handler runs), where, and which press of a
// multiple click the desktop counted it as (the event's `detail`: 2 for the
// second press of a double click; 0 where the event carries no count, as a
// pointerdown in Chromium or a click from the keyboard).
export interface Press {
  at: number;
  x: number;
  y: number;
  count: number;
}

export function pressOf(event: MouseEvent): Press {
  return { at: event.timeStamp, x: event.clientX, y: event.clientY, count: event.detail };
}

// Whether `press` belongs to the multiple click whose last press was
// `before`: the desktop counted it so (the toolkit counts a third press
// within twice its interval of the first, however long after the second), or
// it came within the interval and the distance of the press before it (the
// toolkit counts no further than a triple click; a steady quadruple click is
// still one click).
export function continuesClick(before: Press | undefined, press: Press, interval: number): boolean {
  if (!before) return false;
  if (press.count >= 2) return true;
  const since = press.at - before.at;
  return (
    since >= 0 &&
    since < interval &&
    Math.abs(press.x - before.x) <= DOUBLE_CLICK_DISTANCE_PX &&
    Math.abs(press.y - before.y) <= DOUBLE_CLICK_DISTANCE_PX
  );
}

// Groups the clicks of one control: `pressed` takes each press on it (its
// mousedown), `sameClick` says whether a click belongs to the multiple click
// of the control's click before it. The desktop counts mouse presses alone: a
// click from the keyboard (detail 0) is never part of a multiple click and
// ends the one before, as does a press whose click never came (dragged off
// the control), whatever count the desktop gave the press after it.
export function clickGrouper(interval: () => number = doubleClickInterval) {
  let last: Press | undefined;
  let down: Press | undefined;
  return {
    pressed(event: MouseEvent): void {
      if (down) last = undefined;
      down = pressOf(event);
    },
    sameClick(click: MouseEvent): boolean {
      const press = click.detail > 0 ? (down ?? pressOf(click)) : undefined;
      down = undefined;
      const same = press !== undefined && continuesClick(last, press, interval());
      last = press;
      return same;
    },
  };
}
