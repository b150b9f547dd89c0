import { afterEach, describe, expect, it, vi } from "vitest";
import { clickGrouper, continuesClick, DEFAULT_DOUBLE_CLICK_MS, doubleClickInterval, type Press } from "./doubleClick";

describe("double-click interval", () => {
  it.each([
    ["missing facts", undefined, DEFAULT_DOUBLE_CLICK_MS],
    ["no interval", {}, DEFAULT_DOUBLE_CLICK_MS],
    ["the desktop's", { doubleClickMs: 650 }, 650],
    ["none at all", { doubleClickMs: 0 }, 0],
    ["negative", { doubleClickMs: -1 }, DEFAULT_DOUBLE_CLICK_MS],
    ["fraction", { doubleClickMs: 250.5 }, DEFAULT_DOUBLE_CLICK_MS],
    ["too long", { doubleClickMs: 60_000 }, DEFAULT_DOUBLE_CLICK_MS],
    ["text", { doubleClickMs: "500" }, DEFAULT_DOUBLE_CLICK_MS],
    ["null", null, DEFAULT_DOUBLE_CLICK_MS],
  ])("%s", (_name, facts, expected) => {
    expect(doubleClickInterval(facts)).toBe(expected);
  });
});

// A press at `at` with the desktop's count, on (100, 100) unless moved.
const press = (at: number, count = 1, x = 100, y = 100): Press => ({ at, count, x, y });

describe("which presses belong to one multiple click", () => {
  // [presses after one at t=1000 (its count 1), whether each belongs to the click before it]; 400 ms interval.
  it.each([
    ["the second press of a double click", [press(1090, 2)], [true]],
    ["a press once the interval passed, the desktop counting a new click", [press(1400)], [false]],
    // The toolkit counts the third press within twice the interval of the first.
    ["a hesitant triple click (300 ms, then 440 ms)", [press(1300, 2), press(1740, 3)], [true, true]],
    ["a third press the desktop counts as a new click", [press(1300, 2), press(1810)], [true, false]],
    // The toolkit counts no further than three: the page holds the pace.
    ["a steady quadruple click (250 ms apart)", [press(1250, 2), press(1500, 3), press(1750)], [true, true, true]],
    ["a fourth press once the interval after the third passed", [press(1250, 2), press(1500, 3), press(1900)], [true, true, false]],
    ["a press within the interval a few pixels off, as a hand moves", [press(1090, 1, 104, 96)], [true]],
    ["a press within the interval elsewhere", [press(1090, 1, 106)], [false]],
    ["a press on a clock that went back", [press(900)], [false]],
  ])("%s", (_name, later, belongs) => {
    let before = press(1000);
    const found = later.map((p) => {
      const same = continuesClick(before, p, 400);
      before = p;
      return same;
    });
    expect(found).toEqual(belongs);
  });

  it("no press before: a press of its own", () => {
    expect(continuesClick(undefined, press(1000, 2), 400)).toBe(false);
  });

  it("an interval of 0 groups only what the desktop counted", () => {
    expect(continuesClick(press(0), press(0), 0)).toBe(false);
    expect(continuesClick(press(0), press(0, 2), 0)).toBe(true);
  });
});

// The events of a control's presses: its mousedown, then its click.
const down = (at: number, detail = 1, x = 100) => ({ timeStamp: at, detail, clientX: x, clientY: 100 }) as MouseEvent;
const click = (at: number, detail = 1, x = 100) => ({ timeStamp: at, detail, clientX: x, clientY: 100 }) as MouseEvent;
// A click from the keyboard: no press, detail 0, in the control's middle (where the mouse pressed).
const key = (at: number) => ({ timeStamp: at, detail: 0, clientX: 100, clientY: 100 }) as MouseEvent;

describe("a control's clicks grouped by their presses", () => {
  afterEach(() => vi.restoreAllMocks());

  // A busy page handles the presses late, and their clicks later still: what
  // counts is when each press was made (its mousedown's time stamp).
  it("a double click handled late on a busy page acts once", () => {
    let now = 5000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const clicks = clickGrouper(() => 400);
    clicks.pressed(down(1000));
    expect(clicks.sameClick(click(1010))).toBe(false);
    now += 655;
    clicks.pressed(down(1302, 2));
    expect(clicks.sameClick(click(1312, 2))).toBe(true);
  });

  it.each([
    ["a double click acts once", [[1000], [1090, 2]], [true, false]],
    ["a hesitant triple click acts once", [[1000], [1300, 2], [1740, 3]], [true, false, false]],
    ["a steady quadruple click acts once", [[1000], [1250, 2], [1500, 3], [1750]], [true, false, false, false]],
    ["a press once the interval passed acts", [[1000], [1400]], [true, true]],
  ])("%s", (_name, presses, acts) => {
    const clicks = clickGrouper(() => 400);
    // Each click comes as its button is let go, some time after its press.
    const acted = presses.map(([at, count = 1]) => {
      clicks.pressed(down(at, count));
      return !clicks.sameClick(click(at + 120, count));
    });
    expect(acted).toEqual(acts);
  });

  it("times a press by its mousedown, not by its click", () => {
    const clicks = clickGrouper(() => 400);
    clicks.pressed(down(1000));
    expect(clicks.sameClick(click(1300))).toBe(false);
    // Pressed 390 ms after the first and held: let go 500 ms after it.
    clicks.pressed(down(1390));
    expect(clicks.sameClick(click(1500))).toBe(true);
  });

  // The desktop counts mouse presses alone; a key's click lands where the
  // pointer is (the control's middle) with detail 0.
  // [name, the presses: ["mouse", at, the desktop's count] or ["key", at] or
  // ["dragged", at, count] (a press dragged off: no click), whether each acts]
  it.each([
    ["Return right after a mouse click acts", [["mouse", 1000, 1], ["key", 1150]], [true, true]],
    ["two presses of Return within the interval act twice", [["key", 1000], ["key", 1100]], [true, true]],
    ["a mouse press right after Return, counted second by the desktop, acts", [["mouse", 1000, 1], ["key", 1100], ["mouse", 1200, 2]], [true, true, true]],
    ["a press right after one dragged off, counted second by the desktop, acts", [["mouse", 1000, 1], ["dragged", 3000, 1], ["mouse", 3100, 2]], [true, true]],
    ["a press right after one dragged off acts", [["dragged", 1000, 1], ["mouse", 1100, 1]], [true]],
  ] as [string, [string, number, number?][], boolean[]][])("%s", (_name, presses, acts) => {
    const clicks = clickGrouper(() => 400);
    const acted: boolean[] = [];
    for (const [kind, at, count = 1] of presses) {
      if (kind === "key") {
        acted.push(!clicks.sameClick(key(at)));
        continue;
      }
      clicks.pressed(down(at, count));
      if (kind === "mouse") acted.push(!clicks.sameClick(click(at + 20, count)));
    }
    expect(acted).toEqual(acts);
  });
  it("takes the interval the desktop states at the time of the press", () => {
    let interval = 400;
    const clicks = clickGrouper(() => interval);
    clicks.pressed(down(1000));
    clicks.sameClick(click(1010));
    interval = 650;
    clicks.pressed(down(1500));
    expect(clicks.sameClick(click(1510))).toBe(true);
  });
});
