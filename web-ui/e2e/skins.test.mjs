// Both skins: every dialog and the toast are opaque (nothing beneath shows
// through them), and white text on the primary fill reaches 4.5:1.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";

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
