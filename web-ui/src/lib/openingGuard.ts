// A press that opens or closes a page, a dialog or a panel, or takes the
// pressed control away, is one click. The further presses of a double or
// triple click land on whatever took the first one's place under the pointer
// (a region, a language, the row beneath a closed dialog, "Sign in" where
// "Sign out" was); each press that belongs to the same multiple click, as the
// desktop counts it (doubleClick.ts), does nothing.
//
// Presses are watched on the window in the capture phase, before any control
// sees them. What opens says so (`opened()`); the press that made the last
// click with the mouse is then the opening press. What a click took away
// needs no word: the next press looks whether the control the click pressed
// is still in the page, drawn and the same control. React may keep a button
// and make it another one ("Sign out" becomes "Sign in" in the same node):
// its id tells, as a control in another state keeps its id ("Connect" that
// says "Connecting" is still the connect button, whose own rule holds its
// second press). A click from the keyboard opens and takes away nothing to
// guard: the next press acts at once.
import { continuesClick, doubleClickInterval, pressOf, type Press } from "./doubleClick";

// The control a click pressed (or, pressing none, the element itself, as a
// dialog's backdrop) and its id then, read before the click acts.
interface Pressed {
  at: Press;
  element: Element;
  id: string;
}

const CONTROLS =
  'button, a[href], input, select, textarea, summary, label, [role="button"], [role="switch"], [role="checkbox"], [role="radio"], [role="tab"], [role="option"], [role="menuitem"], [role="link"]';

function pressedBy(at: Press, target: EventTarget | null): Pressed | undefined {
  const pressed = target as Element | null;
  if (!pressed || typeof pressed.closest !== "function") return undefined;
  const element = pressed.closest(CONTROLS) ?? pressed;
  return { at, element, id: element.id };
}

// The pressed control left the page, is no longer drawn or is another one now.
function takenAway({ element, id }: Pressed): boolean {
  return !element.isConnected || element.getClientRects().length === 0 || element.id !== id;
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
  let opening: Press | undefined; // the last press of the click that opened what shows, or took its control away
  let watched: Pressed | undefined; // what the last click pressed, until the next press
  let press: { at: Press; before: Press | undefined; swallowed: boolean } | undefined; // the press under way
  let seenPointerDown = false;

  const swallow = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // The next press of the same multiple click counts from this one; any
  // other press ends it.
  const judge = (p: NonNullable<typeof press>) => {
    p.swallowed = continuesClick(p.before, p.at, interval());
    opening = p.swallowed ? p.at : undefined;
  };

  // A press starts with pointerdown, or with mousedown where no pointer
  // event came before it. Its mousedown follows the pointerdown's verdict,
  // and brings the desktop's count where the pointerdown carried none
  // (Chromium's): a press it shows to be part of the multiple click is
  // swallowed from there on.
  const onDown = (event: Event) => {
    const e = event as MouseEvent;
    if (e.type === "mousedown" && seenPointerDown) {
      seenPointerDown = false;
      if (press && !press.swallowed && e.detail > press.at.count) {
        press.at = { ...press.at, count: e.detail };
        judge(press);
      }
    } else {
      seenPointerDown = e.type === "pointerdown";
      if (watched && takenAway(watched)) opening = watched.at;
      watched = undefined;
      press = { at: pressOf(e), before: opening, swallowed: false };
      judge(press);
    }
    if (press?.swallowed) swallow(e);
  };
  const onFollower = (event: Event) => {
    // A click from the keyboard (detail 0) belongs to no press: it acts.
    const fromKeyboard = event.type === "click" && (event as MouseEvent).detail === 0;
    if (fromKeyboard) {
      clicked = undefined;
      watched = undefined;
    } else if (press?.swallowed) {
      swallow(event);
    } else if (event.type === "click") {
      clicked = press?.at;
      watched = clicked && pressedBy(clicked, event.target);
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
