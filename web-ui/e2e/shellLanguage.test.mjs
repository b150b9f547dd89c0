// The page tells the shell the language it shows, so the native alerts speak
// it too: at start (the stored choice, else the system's), and again on every
// change in the settings, and only then.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, useBrowser } from "./harness.mjs";

const session = useBrowser();
const SIGNED_IN = { ready: [{ reply: { ok: true, app: account() } }] };
const told = (page) => page.evaluate(() => window.__qv.languages());

describe("the shell learns the page's language", () => {
  it("an English choice on a Chinese system tells English from the start", async () => {
    const { page, context } = await session.open(
      { local: { "quorvelin.languagePreference": "en" }, answers: SIGNED_IN },
      { locale: "zh-CN" },
    );
    await settle(page, 300);
    assert.deepEqual(await told(page), ["en"]);
    await context.close();
  });

  it("without a choice the system's language, then each change made in the settings", async () => {
    const { page, context } = await session.open({ answers: SIGNED_IN }, { locale: "ru-RU" });
    await settle(page, 300);
    assert.deepEqual(await told(page), ["ru"]);
    await page.click("#nav-settings");
    await settle(page, 100);
    await page.click("#settings-language-row");
    await settle(page, 100);
    for (const code of ["ar", "tr", "vi", "zh-CN"]) {
      await page.click(`#language-option-${code}`);
      await settle(page, 100);
    }
    // Following the system again goes back to its language; choosing the one shown tells nothing new.
    await page.click("#language-option-system");
    await settle(page, 100);
    await page.click("#language-option-system");
    await settle(page, 100);
    assert.deepEqual(await told(page), ["ru", "ar", "tr", "vi", "zh-CN", "ru"]);
    await context.close();
  });
});
