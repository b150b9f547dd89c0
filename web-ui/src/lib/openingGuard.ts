// A press that opens a page, a dialog or a panel is one click. The second
// press of a double click lands on whatever just opened under the pointer (a
// region, a language, a word to select); within the desktop's double-click
// interval of the opening press, and where that press was, it does nothing.
//
// Presses are watched on the window in the capture phase, before any control
// sees them. What opens says so (`opened()`); the press that made the last
// click with the mouse is then the opening press. A click from the keyboard
// opens nothing to guard: the next press acts at once.
import { doubleClickInterval } from "./doubleClick";

// How far the pointer may move between the two presses of a double click
// (GTK's default double-click distance).
export const DOUBLE_CLICK_DISTANCE_PX = 5;

interface Press {
  at: number;
  x: number;
  y: number;
}

export interface OpeningGuard {
  // Something opened in answer to the last click.
  opened(): void;
  dispose(): void;
}

// Events of a press after its pointerdown/mousedown, which go with the press.
const FOLLOWERS = ["pointerup", "mouseup", "click", "dblclick", "auxclick", "contextmenu"] as const;

export function openingGuard(target: Window, interval: () => number = doubleClickInterval): OpeningGuard {
  let clicked: Press | undefined; // the press of the last click, when it was the mouse's
  let opening: Press | undefined; // the press that opened what shows
  let press: { at: Press; swallowed: boolean } | undefined; // the press under way
  let seenPointerDown = false;

  const swallow = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const partOfOpening = (p: Press) =>
    opening !== undefined &&
    p.at >= opening.at &&
    p.at - opening.at < interval() &&
    Math.abs(p.x - opening.x) <= DOUBLE_CLICK_DISTANCE_PX &&
    Math.abs(p.y - opening.y) <= DOUBLE_CLICK_DISTANCE_PX;

  // A press starts with pointerdown, or with mousedown where no pointer
  // event came before it; its mousedown follows the pointerdown's verdict.
  const onDown = (event: Event) => {
    const e = event as MouseEvent;
    if (e.type === "mousedown" && seenPointerDown) {
      seenPointerDown = false;
    } else {
      seenPointerDown = e.type === "pointerdown";
      const at = { at: e.timeStamp, x: e.clientX, y: e.clientY };
      press = { at, swallowed: partOfOpening(at) };
      // Only the presses right after the opening one can be its double click.
      if (!press.swallowed) opening = undefined;
    }
    if (press?.swallowed) swallow(e);
  };
  const onFollower = (event: Event) => {
    // A click from the keyboard (detail 0) belongs to no press: it acts.
    const fromKeyboard = event.type === "click" && (event as MouseEvent).detail === 0;
    if (fromKeyboard) {
      clicked = undefined;
    } else if (press?.swallowed) {
      swallow(event);
    } else if (event.type === "click") {
      clicked = press?.at;
    }
  };

  const options = { capture: true };
  target.addEventListener("pointerdown", onDown, options);
  target.addEventListener("mousedown", onDown, options);
  for (const type of FOLLOWERS) target.addEventListener(type, onFollower, options);
  return {
    opened() {
      opening = clicked;
    },
    dispose() {
      target.removeEventListener("pointerdown", onDown, options);
      target.removeEventListener("mousedown", onDown, options);
      for (const type of FOLLOWERS) target.removeEventListener(type, onFollower, options);
    },
  };
}

let installed: OpeningGuard | undefined;

// The page's one guard, on its window (main.tsx).
export function installOpeningGuard(): void {
  installed ??= openingGuard(window);
}

// Called where pages, dialogs and panels open.
export function openedNow(): void {
  installed?.opened();
}
