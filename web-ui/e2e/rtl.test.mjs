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
