// Both skins: every dialog and the toast are opaque (nothing beneath shows
// through them), and white text on the primary fill reaches 4.5:1.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";
import { decodePng } from "./pixels.mjs";

const session = useBrowser();
const SKINS = ["light", "cosmic"];

const signedIn = (over = {}, more = {}) => ({ ready: [{ reply: { ok: true, app: account(over) } }], ...more });
const DEVICES = {
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "cur", name: "Laptop", current: true }, { id: "p8", name: "Pixel 8", removable: true }] } } }],
};
const DEDICATED = {
  commerce: {
    dedicatedProducts: [{ id: "p1", name: "Tokyo", type: "exclusive", inStock: false, trafficHuman: "1TB", monthlyPriceCny: "199" }],
    settings: { usdtEnabled: true },
  },
};
const UPDATE = {
  check_update: [
    { reply: { ok: true, data: { available: false } } },
    { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
  ],
};
const NO_UPDATE = { check_update: [{ reply: { ok: true, data: { available: false, currentVersion: "1.0.106" } } }] };

// [name, answers, steps, the element that must be opaque]
const LAYERS = [
  ["device-removal", signedIn({}, DEVICES), ["#nav-account", "button[data-device-id='p8']"], "#disconnect-confirm-modal"],
  ["dedicated-order", signedIn(DEDICATED), ["#nav-account", ".dedicated-product button"], "#dedicated-order-modal"],
  ["update-dialog", signedIn({}, UPDATE), ["#nav-settings", "#settings-check-update-btn"], "#update-modal"],
  ["toast", signedIn({}, NO_UPDATE), ["#nav-settings", "#settings-check-update-btn"], "#global-toast-notifier"],
];

// Contrast of a text colour on a background colour (both "rgb(...)" or "rgba(...)").
function contrastOn(page, selector) {
  return page.evaluate((s) => {
    const rgb = (text) => text.match(/[\d.]+/g).map(Number);
    const lum = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    return Array.from(document.querySelectorAll(s))
      .filter((el) => el.getBoundingClientRect().width > 0 && el.textContent.trim() !== "")
      .map((el) => {
        // A segment's text sits on the thumb behind it, not on its own box.
        const fillEl = el.classList.contains("settings-segmented-option") ? el.parentElement.querySelector(".settings-segmented-thumb") : el;
        const fill = rgb(getComputedStyle(fillEl).backgroundColor);
        const text = rgb(getComputedStyle(el).color);
        const [a, b] = [lum(fill), lum(text)].sort((x, y) => y - x);
        return { text: el.textContent.trim(), ratio: Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100, opaque: (fill[3] ?? 1) === 1 };
      });
  }, selector);
}

describe("skins", () => {
  for (const skin of SKINS) {
    for (const [name, answers, steps, layer] of LAYERS) {
      it(`${skin}: ${name} is opaque`, async () => {
        const { page, context } = await session.open({ local: { "pqs05-skin": skin, "quorvelin.languagePreference": "en" }, answers });
        await settle(page, 200);
        for (const step of steps) {
          await page.click(step);
          await settle(page, 200);
        }
        await page.waitForSelector(layer);
        await settle(page, 300);
        await shot(page, `skin-${skin}-${name}`);
        const background = await page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, layer);
        assert.match(background, /^rgb\(/, `${layer} has the see-through background ${background}`);
        await context.close();
      });
    }

    // Where the blur behind the navigation bar is not drawn (software
    // rendering, a remote desktop), what scrolls beneath it must not show
    // through: the bar looks the same with the page beneath it as without.
    it(`${skin}: nothing shows through the navigation bar`, async () => {
      // An account screen long enough to scroll: devices and dedicated lines.
      const LONG = {
        user: { dedicated: [{ id: "d1", name: "Tokyo", status: "active", expiresAt: "2027-03-31" }, { id: "d2", name: "Osaka", status: "pending" }] },
        commerce: { dedicatedProducts: [{ id: "p1", name: "Tokyo", type: "exclusive", trafficHuman: "1TB", monthlyPriceCny: "199" }, { id: "p2", name: "Seoul", trafficHuman: "1TB", monthlyPriceCny: "99" }] },
      };
      const { page, context } = await session.open({ local: { "pqs05-skin": skin, "quorvelin.languagePreference": "en" }, answers: signedIn(LONG, DEVICES) });
      await settle(page, 200);
      await page.click("#nav-account");
      await settle(page, 200);
      await page.addStyleTag({ content: "* { backdrop-filter: none !important; transition: none !important; }" });
      // Texts of the account screen scrolled beneath the bar.
      const beneath = await page.evaluate(() => {
        const nav = document.querySelector("nav").getBoundingClientRect();
        const main = document.querySelector("main");
        main.scrollTop = document.querySelector("#traffic-insight-card").getBoundingClientRect().top + main.scrollTop - nav.top;
        const found = [];
        const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          const r = range.getBoundingClientRect();
          if (node.data.trim() && r.bottom > nav.top + 2 && r.top < nav.bottom) found.push(node.data.trim());
        }
        return { found, clip: { x: nav.x, y: nav.y + 2, width: nav.width, height: nav.height - 2 } };
      });
      assert.ok(beneath.found.length > 0, "some text lies beneath the bar");
      await shot(page, `skin-${skin}-navigation-over-text`);
      const over = decodePng(await page.screenshot({ clip: beneath.clip }));
      await page.addStyleTag({ content: "main { visibility: hidden !important; }" });
      const bare = decodePng(await page.screenshot({ clip: beneath.clip }));
      let differing = 0;
      for (let i = 0; i < over.rgba.length; i += 4) {
        if (Math.abs(over.rgba[i] - bare.rgba[i]) + Math.abs(over.rgba[i + 1] - bare.rgba[i + 1]) + Math.abs(over.rgba[i + 2] - bare.rgba[i + 2]) > 6) differing++;
      }
      assert.equal(differing, 0, `${differing} pixels of the bar change with the text beneath it (${beneath.found.join(" | ")})`);
      await context.close();
    });

    it(`${skin}: white text on the primary fill reaches 4.5:1`, async () => {
      const { page, context } = await session.open({ local: { "pqs05-skin": skin, "quorvelin.languagePreference": "en" }, answers: signedIn() });
      await settle(page, 200);
      const seen = [];
      for (const [tab, screen] of [["#nav-account", "account"], ["#nav-settings", "settings"]]) {
        await page.click(tab);
        await settle(page, 200);
        await shot(page, `skin-${skin}-${screen}`);
        seen.push(...(await contrastOn(page, ".bg-primary.text-white, .settings-segmented-option.is-active")));
      }
      assert.ok(seen.length >= 3, `primary fills found: ${JSON.stringify(seen)}`);
      assert.deepEqual(
        seen.filter(({ ratio, opaque }) => ratio < 4.5 || !opaque),
        [],
      );
      await context.close();
    });
  }
});
