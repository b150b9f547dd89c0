// Connected and idle: the endless pulses of the home screen (the rings around
// the connect button, the header's dot) change at most five times a second,
// all on one shared grid so one frame serves them together, and while the
// page is hidden nothing moves and the connected time is not counted; the
// status poll goes on, and the time is right again as soon as the page shows.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, calls, settle, useBrowser } from "./harness.mjs";

const session = useBrowser();
const connected = { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 0, uploadBytes: 0 } } } };

async function openConnected() {
  const { page, context } = await session.open({
    answers: { ready: [{ reply: { ok: true, app: account() } }], vpn_status: [connected] },
  });
  await settle(page, 1500);
  assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
  // The pulses have started (their start times are settled in a rendered frame).
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.ready)));
  await settle(page);
  return { page, context };
}

// The endless animations and their play states.
const endless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => `${a.animationName}: ${a.playState}`),
  );

async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await settle(page);
}

const timerText = (page) => page.textContent("#vpn-running-timer");

describe("connected and idle", () => {
  it("the endless pulses hold each value for 0.2 s and change on one shared grid", async () => {
    const { page, context } = await openConnected();
    const pulses = await page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
        .map((a) => ({
          name: a.animationName,
          duration: a.effect.getComputedTiming().duration,
          begins: Number(a.startTime) + a.effect.getComputedTiming().delay,
          offsets: a.effect.getKeyframes().map((k) => k.computedOffset),
          easings: a.effect.getKeyframes().map((k) => k.easing),
        })),
    );
    // The header's dot and the two rings.
    assert.deepEqual(pulses.map((p) => p.name).sort(), ["pulse-ring", "pulse-ring", "status-pulse"]);
    for (const pulse of pulses) {
      // step-end, which Chromium spells steps(1)
      const holds = (easing) => /^(step-end|steps\(1(, *(end|jump-end))?\))$/.test(easing);
      assert.ok(pulse.easings.every(holds), `${pulse.name} holds each value: ${pulse.easings}`);
      for (const offset of pulse.offsets) {
        const at = (offset * pulse.duration) / 200;
        assert.ok(Math.abs(at - Math.round(at)) < 1e-6, `${pulse.name} changes on the 0.2 s grid (keyframe at ${offset})`);
      }
      const grid = pulse.begins / 200;
      assert.ok(Math.abs(grid - Math.round(grid)) < 1e-6, `${pulse.name} begins on the grid (${pulse.begins} ms)`);
    }
    await context.close();
  });

  it("hidden, nothing moves and the time is not counted; the status poll goes on; shown, the time is right at once", async () => {
    const { page, context } = await openConnected();
    await settle(page, 2000);
    const before = await timerText(page);
    const polls = (await calls(page, "vpn_status")).length;

    await setHidden(page, true);
    const states = await endless(page);
    assert.equal(states.length, 3, states.join(", "));
    assert.ok(states.every((state) => state.endsWith(": paused")), states.join(", "));
    await settle(page, 5000);
    assert.equal(await timerText(page), before, "the connected time stands still while hidden");
    assert.ok((await calls(page, "vpn_status")).length >= polls + 4, "the status poll goes on while hidden");

    await setHidden(page, false);
    const shown = await timerText(page);
    const seconds = (text) => text.split(":").reduce((total, part) => total * 60 + Number(part), 0);
    assert.equal(seconds(shown) - seconds(before), 5, `counted again at once: ${before} -> ${shown}`);
    const again = await endless(page);
    assert.ok(again.every((state) => state.endsWith(": running")), again.join(", "));
    await context.close();
  });
});
