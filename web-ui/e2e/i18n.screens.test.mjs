// The built page in all six languages: home, settings with its language and
// region pages, sign-in and the account screen, with screenshots, and a scan
// of everything visible for Chinese left untranslated.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { account, launch, openPage, settle, shot, startServer } from "./harness.mjs";

const LANGUAGES = ["zh-CN", "en", "ru", "ar", "tr", "vi"];
// The language page names each language in its own script.
const ALLOWED = ["简体中文"];
const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;

let browser;
let srv;
before(async () => {
  srv = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  srv?.server.close();
});

// Visible text of the page and the translated attributes of visible elements,
// one entry per text or attribute that still holds Chinese.
function chineseLeft(page) {
  return page.evaluate(([hanSource, allowed]) => {
    const han = new RegExp(hanSource, "u");
    const found = [];
    const visible = (el) => {
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.opacity !== "0";
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest("script, style") || !visible(parent)) continue;
      if (han.test(node.data) && !allowed.includes(node.data.trim())) found.push(node.data.trim());
    }
    for (const el of document.body.querySelectorAll("[placeholder], [title], [aria-label], [alt]")) {
      if (!visible(el)) continue;
      for (const name of ["placeholder", "title", "aria-label", "alt"]) {
        const value = el.getAttribute(name);
        if (value && han.test(value)) found.push(`${name}=${value}`);
      }
    }
    return found;
  }, [HAN.source, ALLOWED]);
}

// Each screen on a fresh page, reached the way a guest reaches it.
const GUEST = { ready: [{ reply: { ok: true, app: null } }] };
const SIGNED_IN = { ready: [{ reply: { ok: true, app: account() } }] };
const SCREENS = [
  ["home", GUEST, [], "#vpn-toggle-btn"],
  ["settings", GUEST, ["#nav-settings"], "#settings-view"],
  ["sign-in", GUEST, ["#nav-account"], "#auth-view"],
  ["settings-language", GUEST, ["#nav-settings", "#settings-language-row"], "#settings-language-page"],
  ["settings-region", SIGNED_IN, ["#nav-settings", "#settings-region-row"], "#settings-region-page"],
  ["home-signed-in", SIGNED_IN, [], "#vpn-toggle-btn"],
  ["account", SIGNED_IN, ["#nav-account"], "#account-view"],
];

async function screens(code) {
  const seen = {};
  for (const [name, answers, buttons, marker] of SCREENS) {
    const { page, context } = await openPage(browser, srv.origin, { local: { "quorvelin.languagePreference": code }, answers });
    await settle(page, 100);
    for (const button of buttons) {
      await page.click(button);
      await settle(page, 100);
    }
    await page.waitForSelector(marker, { state: "attached" });
    await settle(page, 500);
    assert.equal(await page.evaluate(() => document.body.dataset.locale), code);
    await shot(page, `i18n-${name}-${code}`);
    seen[name] = await chineseLeft(page);
    await context.close();
  }
  return seen;
}

describe("screens in six languages", () => {
  for (const code of LANGUAGES) {
    it(`home, settings with its pages, sign-in and account in ${code}`, async () => {
      const seen = await screens(code);
      if (code === "zh-CN") {
        assert.ok(seen.home.length > 0, "the source language shows Chinese");
        return;
      }
      assert.deepEqual(seen, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
    });
  }
});
