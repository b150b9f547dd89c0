// Arabic is laid out right to left: the document's direction, the header,
// the navigation, the cards and the back arrows are mirrored, and dates and
// versions keep their own order inside Arabic sentences. English beside it
// shows the same screens unmirrored.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();
const SIGNED_IN = { ready: [{ reply: { ok: true, app: account() } }] };

async function open(language, answers = SIGNED_IN) {
  const opened = await session.open({ local: { "quorvelin.languagePreference": language }, answers });
  await settle(opened.page, 300);
  return opened;
}

// Left edge of an element's box, in CSS pixels.
const leftOf = (page, selector) => page.evaluate((s) => document.querySelector(s).getBoundingClientRect().left, selector);

// Where, from the left, two pieces of one element's text are drawn: the
// reading order on screen, whatever the order in the text.
function drawnOrder(page, selector, first, second) {
  return page.evaluate(
    ([s, a, b]) => {
      const el = document.querySelector(s);
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const left = (piece) => {
        for (let node = walker.currentNode; node; node = walker.nextNode()) {
          if (node.nodeType !== Node.TEXT_NODE) continue;
          const at = node.data.indexOf(piece);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + piece.length);
          return range.getBoundingClientRect().left;
        }
        throw new Error(`${piece} is not in ${s}`);
      };
      const x = left(a);
      walker.currentNode = el;
      const y = left(b);
      return x < y ? [a, b] : [b, a];
    },
    [selector, first, second],
  );
}

// [language, mirrored]
const LAYOUTS = [
  ["ar", true],
  ["en", false],
];

describe("right to left", () => {
  for (const [language, mirrored] of LAYOUTS) {
    it(`${language}: the frame, the cards, the navigation and the back arrow ${mirrored ? "are" : "are not"} mirrored`, async () => {
      const { page, context } = await open(language);
      assert.equal(await page.evaluate(() => document.documentElement.dir), mirrored ? "rtl" : "ltr");
      await shot(page, `rtl-home-${language}`);
      // The word mark sits at the reading start of the header, the status at its end.
      const brandFirst = (await leftOf(page, "header > :first-child")) < (await leftOf(page, "#header-status-pill"));
      assert.equal(brandFirst, !mirrored, "header");
      // The home tab comes first in reading order.
      assert.equal((await leftOf(page, "#nav-home")) < (await leftOf(page, "#nav-account")), !mirrored, "navigation");
      // The plan card's title opens the line its badge closes.
      const titleFirst = (await leftOf(page, "#expiry-badge")) > (await page.evaluate(() => document.querySelector("#expiry-badge").parentElement.firstElementChild.getBoundingClientRect().left));
      assert.equal(titleFirst, !mirrored, "plan card");

      await page.click("#nav-settings");
      await settle(page, 100);
      await shot(page, `rtl-settings-${language}`);
      await page.click("#settings-language-row");
      await settle(page, 100);
      await shot(page, `rtl-settings-language-${language}`);
      // The back arrow points to where the reader came from.
      const arrow = await page.evaluate(() => {
        const svg = document.querySelector("#settings-language-page").parentElement.querySelector("button svg");
        const box = svg.getBoundingClientRect();
        return { transform: getComputedStyle(svg).transform, right: box.right > window.innerWidth / 2 };
      });
      assert.equal(arrow.right, mirrored, "back button at the reading start");
      assert.equal(arrow.transform === "matrix(-1, 0, 0, 1, 0, 0)", mirrored, "back arrow flipped");
      await context.close();
    });
  }

  // A count after a heading, "(2/5)", keeps a blank between itself and the
  // Arabic words: drawn apart by at least a quarter of the text's size.
  it("leaves a blank between an Arabic heading and its count", async () => {
    const devices = { app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "d1", name: "Mac", current: true }, { id: "d2", name: "Phone" }] } } }] };
    const full = { ready: [{ reply: { ok: true, app: null } }], login: [{ reply: { ok: false, data: { deviceLimitExceeded: true, limit: 5, used: 5, deviceLimitRetryToken: "t" } } }] };
    const gaps = {};
    const gapBefore = (page, selector, count) =>
      page.evaluate(
        ([s, c]) => {
          const el = document.querySelector(s);
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          let words = null;
          let number = null;
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(node);
            if (node.data.includes(c)) number = range.getBoundingClientRect();
            else if (/[\u0600-\u06ff]/.test(node.data)) words = range.getBoundingClientRect();
          }
          // Right to left: the count is drawn to the left of the words.
          return { gap: words.left - number.right, size: parseFloat(getComputedStyle(el).fontSize) };
        },
        [selector, count],
      );
    {
      const { page, context } = await open("ar", { ...SIGNED_IN, ...devices });
      await page.click("#nav-account");
      await settle(page, 300);
      await shot(page, "rtl-account-devices-ar");
      gaps.devices = await gapBefore(page, "#account-devices-heading", "(2/5)");
      await context.close();
    }
    {
      const { page, context } = await open("ar", full);
      await page.click("#nav-account");
      await settle(page);
      await page.fill("#auth-email", "mei@example.com");
      await page.fill("#auth-code", "123456");
      await page.click("#auth-submit-btn");
      await settle(page, 300);
      await shot(page, "rtl-device-limit-ar");
      gaps.deviceLimit = await gapBefore(page, "#device-limit-panel > div", "(5/5)");
      await context.close();
    }
    for (const [name, { gap, size }] of Object.entries(gaps)) assert.ok(gap >= size / 4, `${name}: ${gap} px between the words and the count (text ${size} px)`);
  });

  it("keeps a date and a version in their own order inside Arabic sentences", async () => {
    const { page, context } = await open("ar", {
      ...SIGNED_IN,
      check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } } }],
    });
    await page.waitForSelector("#forced-update-sentence");
    await shot(page, "rtl-forced-update-ar");
    assert.deepEqual(await drawnOrder(page, "#expiry-badge", "2026", "31"), ["2026", "31"]);
    assert.deepEqual(await drawnOrder(page, "#forced-update-sentence", "1.0.", "106"), ["1.0.", "106"]);
    await context.close();
  });
});
