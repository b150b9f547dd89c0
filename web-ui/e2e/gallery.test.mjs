// Screenshots of every screen and dialog in the cosmic skin and in Arabic
// (the light skin's are taken by the flow tests), kept as artefacts.
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();

const PLAN = { id: "plus", name: "Plus", monthlyPriceCny: "29.90", weeklyPriceCny: "9", quarterlyPriceCny: "79", yearlyPriceCny: "299", trafficGb: 200 };
const answers = {
  ready: [{ reply: { ok: true, app: account({ commerce: { dedicatedProducts: [{ id: "p1", name: "Tokyo", type: "exclusive", trafficHuman: "1TB", monthlyPriceCny: "199" }], settings: { alipayEnabled: true } } }) } }],
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "d1", name: "This Mac", current: true }, { id: "d2", name: "Phone" }] } } }],
  catalog: [{ reply: { ok: true, data: { commerce: { plans: [PLAN], settings: { alipayEnabled: true, wechatEnabled: true } } } } }],
  network_diagnostic: [{ reply: { ok: true, data: { level: "良好", connected: true, okCount: 2, totalCount: 2, results: [{ group: "基础网络", name: "Apple", ok: true, latencyMs: 35, status: 200 }], conclusion: "网络良好" } } }],
  check_update: [{ reply: { ok: true, data: { available: false } } }, { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- faster start\n- fixes" } } } }],
};

describe("gallery", () => {
  for (const [skin, language] of [["cosmic", "zh-CN"], ["light", "ar"], ["cosmic", "ar"]]) {
    it(`${skin} / ${language}`, async () => {
      const tag = `${skin}-${language}`;
      const { page, context } = await session.open({ local: { "pqs05-skin": skin, "quorvelin.languagePreference": language }, answers });
      await settle(page, 300);
      await shot(page, `gallery-home-${tag}`);
      await page.click("#nav-settings");
      await settle(page);
      await page.click("#settings-diagnostic-btn");
      await settle(page, 300);
      await shot(page, `gallery-diagnostic-${tag}`);
      await page.click("#diagnostic-terminal-modal button");
      await page.click("#settings-check-update-btn");
      await settle(page, 300);
      await shot(page, `gallery-update-dialog-${tag}`);
      await page.click("#update-modal button:not(#update-now-btn)");
      await page.click("#nav-account");
      await settle(page);
      await page.click(".account-device button");
      await settle(page, 300);
      await shot(page, `gallery-remove-device-${tag}`);
      await page.click("#disconnect-confirm-modal button:not(#device-remove-confirm)");
      await page.click(".dedicated-product button");
      await settle(page, 300);
      await shot(page, `gallery-dedicated-${tag}`);
      await page.click("#dedicated-order-modal button[aria-label]");
      await page.click("#account-subscribe-btn");
      await settle(page, 300);
      await shot(page, `gallery-purchase-${tag}`);
      await context.close();

      const guest = await session.open({ local: { "pqs05-skin": skin, "quorvelin.languagePreference": language } });
      await settle(guest.page, 100);
      await guest.page.click("#nav-account");
      await settle(guest.page, 300);
      await shot(guest.page, `gallery-signin-${tag}`);
      await guest.context.close();
    });
  }
});
