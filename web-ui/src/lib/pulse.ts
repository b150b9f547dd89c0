// The page's endless pulses (the rings around the connect button, the
// header's dot). Without a GPU every frame WebKit draws costs painting and
// compositing the window in software, and a running CSS animation keeps the
// page drawing at the display's rate. So the pulses are stepped by one timer
// instead: every PULSE_STEP_MS each pulsing element gets its step of the
// pulse (data-pulse, 0 to PULSE_STEPS - 1), which index.css turns into the
// eased curve sampled ten times a pulse. All of them change in the same frame,
// five frames a second, and nothing is stepped while the page is hidden.
// What else changes on its own while nothing happens (the connected time)
// follows the same steps, so it is drawn in a pulse's frame, not in one more.
export const PULSE_STEP_MS = 200;
export const PULSE_STEPS = 10;

const pulses = new Map<Element, number>(); // element -> its lag in steps
const followers = new Set<() => void>();
let timer: number | undefined;

// The step every pulse is at now: one grid of the page's clock for all.
function currentStep(): number {
  return Math.floor(performance.now() / PULSE_STEP_MS);
}

function show(): void {
  const now = currentStep();
  for (const [element, lag] of pulses) {
    element.setAttribute("data-pulse", String((((now - lag) % PULSE_STEPS) + PULSE_STEPS) % PULSE_STEPS));
  }
  for (const follower of followers) follower();
}

function schedule(): void {
  window.clearTimeout(timer);
  timer = undefined;
  if ((pulses.size === 0 && followers.size === 0) || document.visibilityState === "hidden") return;
  timer = window.setTimeout(
    () => {
      show();
      schedule();
    },
    PULSE_STEP_MS - (performance.now() % PULSE_STEP_MS),
  );
}

let watching = false;
function watchVisibility(): void {
  if (watching) return;
  watching = true;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "hidden") show();
    schedule();
  });
}

// A ref callback that makes its element pulse, `lag` steps behind the others.
function pulseRef(lag: number) {
  return (element: Element | null) => {
    if (!element) return;
    watchVisibility();
    pulses.set(element, lag);
    show();
    if (timer === undefined) schedule();
    return () => {
      pulses.delete(element);
      if (pulses.size === 0) schedule();
    };
  };
}

// Runs `follower` at every step (in the same task as the pulses' change),
// while the page is shown; returns what ends it.
export function followSteps(follower: () => void): () => void {
  watchVisibility();
  followers.add(follower);
  if (timer === undefined) schedule();
  return () => {
    followers.delete(follower);
    if (pulses.size === 0 && followers.size === 0) schedule();
  };
}

export const pulse = pulseRef(0);
// The outer ring follows 0.6 s later.
export const laterPulse = pulseRef(3);

// Marks the root element while the document is hidden, which pauses every
// CSS animation (index.css): spinners and the like.
export function pauseAnimationsWhileHidden(doc: Document = document): void {
  const mark = () => doc.documentElement.toggleAttribute("data-page-hidden", doc.visibilityState === "hidden");
  mark();
  doc.addEventListener("visibilitychange", mark);
}
