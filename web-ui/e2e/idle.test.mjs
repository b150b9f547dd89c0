// Connected and idle: the endless pulses of the home screen (the rings around
// the connect button, the header's dot) are stepped together by one timer,
// five steps a second, with no endless CSS animation left to keep the page
// drawing; while the page is hidden nothing steps and the connected time is
// not counted, the status poll goes on, and the time is right again as soon
// as the page shows. Status and device answers that change nothing the page
// shows render nothing. Shown and idle, the page changes only at the pulses'
// steps (the connected time in the same task as a step, so in the same frame),
// the time's new second renders the time alone, and the page asks for no
// animation frame.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, animationsSettled, calls, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();
const connected = { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 0, uploadBytes: 0 } } } };

async function openConnected() {
  const { page, context } = await session.open({
    answers: { ready: [{ reply: { ok: true, app: account() } }], vpn_status: [connected] },
  });
  await settle(page, 1500);
  assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
  return { page, context };
}

async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await settle(page);
}

// The inner ring, the outer ring and the header's dot: the step each shows
// and its opacity; and the endless CSS animations still running.
const pulses = (page) =>
  page.evaluate(() => {
    const [inner, outer] = document.querySelectorAll("#main-connect-controller .pulse-ring");
    const dot = document.querySelector("#header-status-pill .status-pulse");
    const step = (element) => Number(element.getAttribute("data-pulse"));
    return {
      steps: [step(inner), step(outer), step(dot)],
      ring: Number(getComputedStyle(inner).opacity),
      dot: Number(getComputedStyle(dot).opacity),
      endless: document
        .getAnimations()
        .filter((a) => a.playState === "running" && a.effect.getComputedTiming().iterations === Infinity)
        .map((a) => a.animationName ?? a.id),
    };
  });

const timerText = (page) => page.textContent("#vpn-running-timer");

const renders = (page) => page.evaluate(() => window.__qv.commits());
const counted = (down) => ({
  reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: down, uploadBytes: 0 } } },
});
const devices = { reply: { ok: true, data: { devices: [{ id: 1, name: "书房电脑", current: true, removable: false }], limit: 3 } } };

describe("connected and idle", () => {
  it("the rings and the dot step together every 0.2 s through the eased pulse", async () => {
    const { page, context } = await openConnected();
    let now = await pulses(page);
    assert.deepEqual(now.endless, []);
    const rings = [];
    const dots = [];
    for (let i = 0; i < 10; i++) {
      await settle(page, 200);
      const next = await pulses(page);
      const [inner, outer, dot] = next.steps;
      assert.equal(inner, (now.steps[0] + 1) % 10, `one step on from ${now.steps}: ${next.steps}`);
      assert.equal(outer, (inner + 7) % 10, "the outer ring 0.6 s behind");
      assert.equal(dot, inner, "the dot in the same frame");
      rings.push(next.ring);
      dots.push(next.dot);
      now = next;
    }
    const sorted = (list) => [...list].sort((a, b) => a - b);
    assert.deepEqual(sorted(rings), [0.2, 0.226, 0.226, 0.301, 0.301, 0.399, 0.399, 0.474, 0.474, 0.5]);
    assert.deepEqual(sorted(dots), [0.5, 0.543, 0.543, 0.668, 0.668, 0.832, 0.832, 0.957, 0.957, 1]);
    await context.close();
  });

  it("hidden, nothing steps and the time is not counted; the status poll goes on; shown, the time is right at once", async () => {
    const { page, context } = await openConnected();
    await settle(page, 2000);
    const before = await timerText(page);
    const polls = (await calls(page, "vpn_status")).length;

    await setHidden(page, true);
    const hidden = await pulses(page);
    assert.deepEqual(hidden.endless, []);
    await settle(page, 5000);
    assert.deepEqual((await pulses(page)).steps, hidden.steps, "the pulses stand still while hidden");
    assert.equal(await timerText(page), before, "the connected time stands still while hidden");
    assert.ok((await calls(page, "vpn_status")).length >= polls + 4, "the status poll goes on while hidden");

    await setHidden(page, false);
    const shown = await timerText(page);
    const seconds = (text) => text.split(":").reduce((total, part) => total * 60 + Number(part), 0);
    assert.equal(seconds(shown) - seconds(before), 5, `counted again at once: ${before} -> ${shown}`);
    // 25 steps of 0.2 s passed while hidden: the pulses are where they would have been.
    assert.equal((await pulses(page)).steps[0], (hidden.steps[0] + 25) % 10);
    await settle(page, 200);
    assert.equal((await pulses(page)).steps[0], (hidden.steps[0] + 26) % 10, "stepping again");
    await context.close();
  });

  for (const skin of ["light", "cosmic"]) {
    it(`${skin}: shown and idle, every change comes with a pulse step, one render a second of the time alone, no animation frame asked for`, async () => {
      const { page, context } = await session.open({
        countCommits: true,
        countFrames: true,
        local: { "pqs05-skin": skin, "quorvelin.languagePreference": "en" },
        answers: { ready: [{ reply: { ok: true, app: account() } }], vpn_status: [connected], app_devices: [devices] },
      });
      // Past the first screen's entrance animations. The fake clock moves
      // only the page's timers past them: they run on the browser's own clock
      // (the connected time fades in from a start read off the fake one), and
      // at its end the fade writes its final style in a task of its own. So
      // they are waited for, and the page's frame after them run.
      await settle(page, 3000);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
      await animationsSettled(page);
      await settle(page, 100);
      // Each delivery of the observer holds what changed in one task: the
      // changes a frame can show together.
      await page.evaluate(() => {
        const batches = (window.__idleBatches = []);
        new MutationObserver((records) => {
          const kinds = new Set(records.map((r) => (r.type === "attributes" ? r.attributeName : r.type)));
          batches.push([...kinds].sort().join(" "));
        }).observe(document, { subtree: true, attributes: true, characterData: true, childList: true });
      });
      // Which elements React renders again: each keeps the props of its
      // last render, a new object whenever the component that made it ran.
      await page.evaluate(() => {
        const key = (element) => Object.keys(element).find((name) => name.startsWith("__reactProps$"));
        window.__idleProps = [...document.body.querySelectorAll("*")].map((element) => [element, element[key(element)]]);
        window.__idleRerendered = () =>
          window.__idleProps
            .filter(([element, props]) => element.isConnected && props !== undefined && element[key(element)] !== props)
            .map(([element]) => element);
      });
      const rendered = await renders(page);
      const asked = await page.evaluate(() => window.__qv.frames());
      const firstTime = await timerText(page);
      for (let second = 0; second < 10; second++) await settle(page, 1000);
      assert.notEqual(await timerText(page), firstTime, "the connected time goes on");
      await shot(page, `idle-connected-${skin}`);

      const batches = await page.evaluate(() => window.__idleBatches);
      const apart = batches.filter((kinds) => !kinds.split(" ").includes("data-pulse"));
      assert.deepEqual(apart, [], `changes in a task of their own (a frame more): ${JSON.stringify(batches)}`);
      assert.ok(batches.length <= 50, `at most one change a step over 50 steps: ${batches.length}`);
      // The connected time's new second, once a second; unchanged poll answers render nothing.
      assert.ok((await renders(page)) - rendered <= 11, `renders: ${(await renders(page)) - rendered}`);
      // The new second renders the connected time alone, not the home screen around it.
      const rerendered = await page.evaluate(() =>
        window.__idleRerendered().map((element) => ({
          what: `${element.tagName.toLowerCase()}${element.id ? "#" + element.id : ""}`,
          inTime: element.closest("#vpn-running-timer") !== null,
        })),
      );
      assert.ok(rerendered.some((element) => element.inTime), "the connected time renders");
      assert.deepEqual(
        rerendered.filter((element) => !element.inTime).map((element) => element.what),
        [],
        "rendered again without a change of their own",
      );
      const frames = (await page.evaluate(() => window.__qv.frames())) - asked;
      assert.equal(frames, 0, `animation frames asked for: ${JSON.stringify(await page.evaluate(() => window.__qv.frameCallers()))}`);
      await context.close();
    });
  }

  it("hidden, status and device answers that change nothing render nothing; a change still shows", async () => {
    const { page, context } = await session.open({
      countCommits: true,
      answers: { ready: [{ reply: { ok: true, app: account() } }], vpn_status: [counted(0)], app_devices: [devices] },
    });
    await settle(page, 1500);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
    await setHidden(page, true);
    const rendered = await renders(page);
    const polls = (await calls(page, "vpn_status")).length;
    const deviceLoads = (await calls(page, "app_devices")).length;
    for (let second = 0; second < 12; second++) await settle(page, 1000);
    assert.ok((await calls(page, "vpn_status")).length >= polls + 12, "the status poll goes on");
    assert.ok((await calls(page, "app_devices")).length >= deviceLoads + 2, "the device poll goes on");
    assert.equal((await renders(page)) - rendered, 0, "unchanged answers rendered");

    // 2 KiB counted in the next second: the speed shows it, then falls back to nothing.
    await page.evaluate((answers) => window.__qv.script("vpn_status", answers), [counted(2048)]);
    await settle(page, 1000);
    assert.ok((await renders(page)) > rendered, "a changed speed renders");
    assert.equal(await page.textContent("#stats-download-card p"), "2.0 KB/s");
    await settle(page, 1000);
    assert.equal(await page.textContent("#stats-download-card p"), "0 B/s");
    await context.close();
  });
});
