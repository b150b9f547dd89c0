// The page's endless pulses (the rings around the connect button, the
// header's dot) cost a frame of the whole window each time they change, and
// without a GPU that frame is painted and composited in software. Each pulse
// holds its value for PULSE_STEP_MS (see index.css); started on a multiple of
// it, all of them change in the same frames, so one frame serves them all.
// While the page is hidden they stand still.
export const PULSE_STEP_MS = 200;

// A ref callback for a pulsing element: moves the start of its animations
// back onto the shared grid once they have started.
export function alignPulse(element: Element | null): void {
  if (!element || typeof element.getAnimations !== "function") return;
  for (const animation of element.getAnimations()) {
    animation.ready
      .then(() => {
        const start = animation.startTime;
        if (typeof start === "number") animation.startTime = Math.floor(start / PULSE_STEP_MS) * PULSE_STEP_MS;
      })
      .catch(() => undefined);
  }
}

// Marks the root element while the document is hidden, which pauses every
// animation (index.css).
export function pauseAnimationsWhileHidden(doc: Document = document): void {
  const mark = () => doc.documentElement.toggleAttribute("data-page-hidden", doc.visibilityState === "hidden");
  mark();
  doc.addEventListener("visibilitychange", mark);
}
