import { describe, expect, it } from "vitest";
import { clickGrouper, DEFAULT_DOUBLE_CLICK_MS, doubleClickInterval } from "./doubleClick";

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

describe("presses grouped into clicks", () => {
  // [press times, which of them act]
  it.each([
    ["a double click acts once", [1000, 1090], [true, false]],
    ["a press after the interval acts", [1000, 1400], [true, true]],
    ["a triple click acts once", [1000, 1200, 1390], [true, false, false]],
    // Each press counts from the press before it, as the desktop counts a multiple click.
    ["a slow triple click acts once", [1000, 1250, 1500], [true, false, false]],
    ["a slow third press within the interval of the second is still the same click", [1000, 1200, 1450], [true, false, false]],
    ["a press once the interval after the last one passed acts", [1000, 1250, 1500, 1900], [true, false, false, true]],
    ["a clock that went back does not swallow the press", [1000, 900], [true, true]],
  ])("%s", (_name, times, acts) => {
    const clicks = clickGrouper(() => 400);
    expect(times.map((t) => !clicks.sameClick(t))).toEqual(acts);
  });

  it("an interval of 0 never groups", () => {
    const clicks = clickGrouper(() => 0);
    expect([0, 0, 1].map((t) => !clicks.sameClick(t))).toEqual([true, true, true]);
  });
});
