import { describe, expect, it } from "vitest";
import { openingGuard } from "./openingGuard";

// What a press lands on: a control (a button, a switch) or, with `control`
// false, an element that is none (a dialog's backdrop, a line of text), with
// its id, what it says and whether it is still in the page and drawn.
interface FakeElement {
  id: string;
  textContent: string;
  isConnected: boolean;
  drawn: boolean;
}
function element(says: string, { id = "", control = true } = {}) {
  const el = {
    id,
    textContent: says,
    isConnected: true,
    drawn: true,
    closest: () => (control ? el : null),
    getClientRects: () => ({ length: el.drawn ? 1 : 0 }),
  };
  return el;
}

// A window that only dispatches: each press is the events a browser sends
// for it, and the test reads which of them reached the page.
function fakeWindow() {
  const listeners = new Map<string, ((e: Event) => void)[]>();
  return {
    addEventListener(type: string, fn: (e: Event) => void) {
      listeners.set(type, [...(listeners.get(type) ?? []), fn]);
    },
    removeEventListener(type: string, fn: (e: Event) => void) {
      listeners.set(type, (listeners.get(type) ?? []).filter((f) => f !== fn));
    },
    // The events of one press that reached the page (not swallowed).
    // `detail` is the desktop's count of the press; WebKitGTK gives it to the
    // pointer events too, Chromium gives them 0 (`chromium`).
    press(
      at: number,
      { x = 100, y = 100, detail = 1, pointer = true, chromium = false, target = null as FakeElement | null } = {},
    ): string[] {
      const types = [...(pointer ? ["pointerdown"] : []), "mousedown", ...(pointer ? ["pointerup"] : []), "mouseup", "click"];
      if (detail >= 2) types.push("dblclick");
      // A swallowed pointerdown keeps Chromium from sending its mousedown.
      let downSwallowed = false;
      return types.filter((type) => {
        if (type === "mousedown" && pointer && chromium && downSwallowed) return false;
        let stopped = false;
        const event = {
          type,
          timeStamp: at,
          target,
          clientX: x,
          clientY: y,
          detail: chromium && type.startsWith("pointer") ? 0 : detail,
          preventDefault() {},
          stopImmediatePropagation() {
            stopped = true;
          },
        } as unknown as Event;
        for (const fn of listeners.get(type) ?? []) fn(event);
        if (type === "pointerdown") downSwallowed = stopped;
        return !stopped;
      });
    },
    // A click from the keyboard: no press, a click of detail 0.
    key(at: number, target: FakeElement | null = null): boolean {
      let stopped = false;
      const event = { type: "click", timeStamp: at, target, detail: 0, preventDefault() {}, stopImmediatePropagation: () => (stopped = true) };
      for (const fn of listeners.get("click") ?? []) fn(event as unknown as Event);
      return !stopped;
    },
    count: () => [...listeners.values()].reduce((n, list) => n + list.length, 0),
  };
}

const ALL = ["pointerdown", "mousedown", "pointerup", "mouseup", "click"];

describe("a press that opens something is one click", () => {
  // Presses after one at t=1000 on (100,100) that opened something, with the
  // count the desktop gives them; 400 ms interval.
  type Second = { at: number; x?: number; y?: number; detail?: number; pointer?: boolean; chromium?: boolean };
  it.each<[string, Second, boolean]>([
    ["the second press of the double click", { at: 1090, detail: 2 }, false],
    ["a slow second press, still within the interval", { at: 1399, detail: 2 }, false],
    ["a press once the interval passed", { at: 1400 }, true],
    ["a press a few pixels off, as a hand moves", { at: 1090, x: 104, y: 96, detail: 2 }, false],
    ["a press elsewhere is a click of its own", { at: 1090, x: 106 }, true],
    ["a press on a clock that went back", { at: 900 }, true],
    ["a press without pointer events (mouse events only)", { at: 1090, pointer: false, detail: 2 }, false],
    // What the desktop counted holds even where the page's own rule would not.
    ["a press the desktop counts as the second, past the page's own distance", { at: 1090, x: 106, detail: 2 }, false],
    ["the same in Chromium, whose pointerdown carries no count", { at: 1090, x: 106, detail: 2, chromium: true }, false],
    ["the second press of the double click in Chromium", { at: 1090, detail: 2, chromium: true }, false],
  ])("%s", (_name, second, acts) => {
    const win = fakeWindow();
    const guard = openingGuard(win as unknown as Window, () => 400);
    expect(win.press(1000)).toEqual(ALL);
    guard.opened();
    const { at, ...how } = second;
    const reached = win.press(at, how);
    // A press is swallowed whole, its double-click event with it, or not at
    // all; in Chromium its pointerdown, which carries no count, may have
    // reached the page before the mousedown told it.
    if (acts) expect(reached).toEqual(expect.arrayContaining(["mousedown", "mouseup", "click"]));
    else expect(reached.filter((type) => type !== "pointerdown" || !how.chromium)).toEqual([]);
  });

  it("a third press within the interval of the opening one is swallowed too", () => {
    const win = fakeWindow();
    const guard = openingGuard(win as unknown as Window, () => 400);
    win.press(1000);
    guard.opened();
    expect(win.press(1150, { detail: 2 })).toEqual([]);
    expect(win.press(1300, { detail: 3 })).toEqual([]);
    expect(win.press(1750)).toEqual(ALL);
  });

  // A press belongs to the multiple click when the desktop counts it so (the
  // toolkit counts the third press within twice its interval of the first),
  // or when it comes within the interval and distance of the press before it
  // (past a triple click the toolkit counts anew): a slow triple click (250
  // ms apart) and a hesitant one (300 ms, then 440 ms) are one click however
  // far their last press lands from the first. Each press after the opening
  // one at t=1000: [when, how], in WebKitGTK and in Chromium.
  const rhythms: [string, [number, { x?: number; y?: number; detail?: number }][], boolean[]][] = [
    ["a slow triple click", [[1250, { detail: 2 }], [1500, { detail: 3 }]], [false, false]],
    ["a hesitant triple click", [[1300, { detail: 2 }], [1740, { detail: 3 }]], [false, false]],
    ["a hesitant third press the desktop counts as a new click", [[1300, { detail: 2 }], [1810, {}]], [false, true]],
    ["a fourth press that keeps the pace", [[1250, { detail: 2 }], [1500, { detail: 3 }], [1750, {}]], [false, false, false]],
    ["a press once the interval after the last one passed", [[1250, { detail: 2 }], [1500, { detail: 3 }], [1900, {}]], [false, false, true]],
    ["a third press that drifted from the second, not from the first", [[1250, { detail: 2 }], [1500, { x: 104, y: 104, detail: 3 }]], [false, false]],
    ["a third press too far from the second, the desktop counting it anew", [[1250, { x: 104, detail: 2 }], [1500, { x: 110 }]], [false, true]],
  ];
  for (const chromium of [false, true]) {
    it.each(rhythms)(`%s${chromium ? " (Chromium)" : ""}`, (_name, presses, acts) => {
      const win = fakeWindow();
      const guard = openingGuard(win as unknown as Window, () => 400);
      win.press(1000, { chromium });
      guard.opened();
      const reached = presses.map(([at, how]) => win.press(at, { ...how, chromium }).includes("click"));
      expect(reached).toEqual(acts);
    });
  }

  it("a press elsewhere ends the double click: the next press on the spot acts", () => {
    const win = fakeWindow();
    const guard = openingGuard(win as unknown as Window, () => 400);
    win.press(1000);
    guard.opened();
    expect(win.press(1100, { x: 300 })).toEqual(ALL);
    expect(win.press(1200)).toEqual(ALL);
  });

  it("what a click that opened nothing leaves is not guarded", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    win.press(1000);
    expect(win.press(1090, { detail: 2 })).toContain("click");
  });

  it("what the keyboard opened takes a press at once", () => {
    const win = fakeWindow();
    const guard = openingGuard(win as unknown as Window, () => 400);
    win.press(1000);
    expect(win.key(1050)).toBe(true);
    guard.opened();
    expect(win.press(1090)).toEqual(ALL);
  });

  it("a key right after a swallowed press still acts", () => {
    const win = fakeWindow();
    const guard = openingGuard(win as unknown as Window, () => 400);
    win.press(1000);
    guard.opened();
    expect(win.press(1090, { detail: 2 })).toEqual([]);
    expect(win.key(1100)).toBe(true);
  });

  it("takes the interval the desktop states at the time of the press", () => {
    const win = fakeWindow();
    let interval = 400;
    const guard = openingGuard(win as unknown as Window, () => interval);
    win.press(1000);
    guard.opened();
    interval = 650;
    expect(win.press(1500)).toEqual([]);
  });

  it("lets go of the window when disposed", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window).dispose();
    expect(win.count()).toBe(0);
  });
});

describe("a press that takes the pressed control away is one click", () => {
  const gone = (el: FakeElement) => void (el.isConnected = false);
  // A click at t=1000 on (100,100) on "Sign out", then what became of what it
  // pressed, then a second press with the desktop's count of it; 400 ms
  // interval. Only a second press of the same multiple click, on what took
  // the control's place, is swallowed.
  it.each([
    ["it left the page (a dialog's Close)", gone, { at: 1090, detail: 2 }, false],
    ["it is no longer drawn", (el: FakeElement) => void (el.drawn = false), { at: 1090, detail: 2 }, false],
    [
      "the same node became another control (Sign out into Sign in)",
      (el: FakeElement) => Object.assign(el, { id: "", textContent: "Sign in / Create account" }),
      { at: 1090, detail: 2 },
      false,
    ],
    ["a slow second press, still within the interval", gone, { at: 1399, detail: 2 }, false],
    ["it stays as it was (a switch toggled twice, a segment picked)", () => undefined, { at: 1090, detail: 2 }, true],
    // The connect button's own rule holds its second press.
    ["the same control in another state (Connect says Connecting)", (el: FakeElement) => void (el.textContent = "Connecting"), { at: 1090, detail: 2 }, true],
    ["gone, and the second press comes once the interval passed", gone, { at: 1400 }, true],
    ["gone, and the second press is elsewhere", gone, { at: 1090, x: 106 }, true],
  ])("%s", (_name, change, second, acts) => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const signOut = element("Sign out", { id: "account-logout-btn" });
    expect(win.press(1000, { target: signOut })).toEqual(ALL);
    change(signOut);
    const { at, ...how } = second;
    const reached = win.press(at, { ...how, target: element("Sign in / Create account") });
    expect(reached).toEqual(acts ? expect.arrayContaining(["mousedown", "mouseup", "click"]) : []);
  });

  it("a third press within the interval of the one that took it away is swallowed too", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const close = element("Close");
    win.press(1000, { target: close });
    close.isConnected = false;
    const row = element("Language");
    expect(win.press(1150, { detail: 2, target: row })).toEqual([]);
    expect(win.press(1300, { detail: 3, target: row })).toEqual([]);
    expect(win.press(1750, { target: row })).toEqual(ALL);
  });

  it("a slow triple click (250 ms apart) on Sign out does nothing on Sign in", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const signOut = element("Sign out", { id: "account-logout-btn" });
    expect(win.press(1000, { target: signOut })).toEqual(ALL);
    Object.assign(signOut, { id: "", textContent: "Sign in / Create account" });
    expect(win.press(1250, { detail: 2, target: signOut })).toEqual([]);
    expect(win.press(1500, { detail: 3, target: signOut })).toEqual([]);
    expect(win.press(1900, { target: signOut })).toEqual(ALL);
  });

  it("a backdrop that closes its dialog is taken away with it; text that changes is not", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const backdrop = element("", { control: false });
    win.press(1000, { target: backdrop });
    backdrop.isConnected = false;
    expect(win.press(1090, { detail: 2 })).toEqual([]);

    // A figure that counts on (no control) is still what was pressed.
    const speed = element("1.2 MB/s", { control: false });
    win.press(2000, { target: speed });
    speed.textContent = "1.3 MB/s";
    expect(win.press(2090, { detail: 2, target: speed })).toContain("click");
  });

  it("what a key took away takes the next press at once", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const signOut = element("Sign out");
    win.press(1000, { target: signOut });
    expect(win.key(1050, signOut)).toBe(true);
    signOut.isConnected = false;
    expect(win.press(1090, { target: element("Sign in / Create account") })).toEqual(ALL);
  });

  it("a press elsewhere after the control went ends the double click: the next press on the spot acts", () => {
    const win = fakeWindow();
    openingGuard(win as unknown as Window, () => 400);
    const signOut = element("Sign out");
    win.press(1000, { target: signOut });
    signOut.isConnected = false;
    expect(win.press(1100, { x: 300, target: element("Settings") })).toEqual(ALL);
    expect(win.press(1200, { target: element("Sign in / Create account") })).toEqual(ALL);
  });
});

describe("a hesitant triple click on what takes itself away is one click", () => {
  // "Sign out", the diagnostic's "Close", "Change region": pressed at 0, 300
  // and 740 ms. The desktop counts the third press in the triple click (within
  // twice its 400 ms interval of the first) though it came 440 ms after the
  // second: it does nothing on what took the control's place.
  for (const chromium of [false, true]) {
    it(`nothing acts after the first press${chromium ? " (Chromium)" : ""}`, () => {
      const win = fakeWindow();
      openingGuard(win as unknown as Window, () => 400);
      const control = element("Sign out", { id: "account-logout-btn" });
      expect(win.press(1000, { target: control, chromium })).toEqual(ALL);
      control.isConnected = false;
      const beneath = element("Sign in / Create account");
      expect(win.press(1300, { detail: 2, target: beneath, chromium })).not.toContain("click");
      expect(win.press(1740, { detail: 3, target: beneath, chromium })).not.toContain("click");
      expect(win.press(2600, { target: beneath, chromium })).toEqual(ALL);
    });
  }
});
