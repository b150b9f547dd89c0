// The seven faces the page ships draw every letter of the languages it shows:
// Chromium reports, per element, which fonts drew its glyphs; a letter a face
// lacks shows up as a system font beside it.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();

const TURKISH = "Güncelleme başarısız İĞŞ ığş";
const VIETNAMESE = "Phiên bản hiện tại: Đã kết nối, Chế độ Nhanh ơư ỹ";
const RUSSIAN = "Текущая версия: Подключено ЁЖЯ";

// [family, weight, text]. Space Grotesk has no Cyrillic design; Russian in it
// is left to the system's sans-serif.
const CASES = [
  ["JetBrains Mono", 400, `${TURKISH} ${VIETNAMESE} ${RUSSIAN}`],
  ["JetBrains Mono", 500, `${TURKISH} ${VIETNAMESE} ${RUSSIAN}`],
  ["JetBrains Mono", 700, `${TURKISH} ${VIETNAMESE} ${RUSSIAN}`],
  ["Space Grotesk", 400, `${TURKISH} ${VIETNAMESE}`],
  ["Space Grotesk", 500, `${TURKISH} ${VIETNAMESE}`],
  ["Space Grotesk", 600, `${TURKISH} ${VIETNAMESE}`],
  ["Space Grotesk", 700, `${TURKISH} ${VIETNAMESE}`],
];

describe("shipped fonts", () => {
  it("draw Latin, Turkish, Vietnamese and (the monospaced face) Cyrillic letters themselves", async () => {
    const { page, context } = await session.open({ local: { "quorvelin.languagePreference": "vi" } });
    await settle(page, 100);
    await page.evaluate((cases) => {
      const box = document.createElement("div");
      box.id = "font-samples";
      box.style.cssText = "position:fixed;inset:0;background:#fff;color:#000;padding:8px;z-index:1000;font-size:14px";
      cases.forEach(([family, weight, text], i) => {
        const line = document.createElement("p");
        line.id = `sample-${i}`;
        line.style.fontFamily = `"${family}", monospace`;
        line.style.fontWeight = String(weight);
        line.textContent = text;
        box.append(line);
      });
      document.body.append(box);
    }, CASES);
    const loaded = await page.evaluate(
      (cases) => Promise.all(cases.map(([family, weight, text]) => document.fonts.load(`${weight} 14px "${family}"`, text).then((faces) => faces.length))),
      CASES,
    );
    assert.deepEqual(loaded, CASES.map(() => 1), "each face loads (the browser accepts the file)");
    await settle(page, 100);
    await shot(page, "fonts-samples");

    const cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const drawnBy = {};
    for (let i = 0; i < CASES.length; i++) {
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: `#sample-${i}` });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      // A face reports its full name ("Space Grotesk SemiBold").
      const family = CASES[i][0];
      const name = (f) => (f.familyName.startsWith(family) ? family : f.familyName);
      drawnBy[`${family} ${CASES[i][1]}`] = fonts.map((f) => `${f.isCustomFont ? "shipped" : "system"} ${name(f)}`).sort();
    }
    assert.deepEqual(
      drawnBy,
      Object.fromEntries(CASES.map(([family, weight]) => [`${family} ${weight}`, [`shipped ${family}`]])),
    );
    await context.close();
  });
});

// The page's own Arabic and emoji, as it shows them: Arabic text in the
// header and the navigation, the emoji of its messages in the diagnostic
// window's face and in a toast's. None may fall to a system font (another
// baseline) or to nothing (a missing glyph).
describe("shipped faces for Arabic and emoji", () => {
  it("draw the Arabic of the frame and the emoji of the page's texts", async () => {
    const { page, context } = await session.open({ local: { "quorvelin.languagePreference": "ar" } });
    await settle(page, 100);
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.id = "emoji-samples";
      box.style.cssText = "position:fixed;inset:auto 0 0 0;background:#fff;color:#000;padding:8px;z-index:1000;font-size:16px";
      box.innerHTML = `<p id="emoji-sans">🔄 ❌ 🎉 🔒</p><p id="emoji-mono" class="font-mono">🔄 ❌ 🎉 🔒</p>`;
      document.body.append(box);
    });
    await page.evaluate(() => document.fonts.ready);
    await settle(page, 100);
    await shot(page, "fonts-arabic-emoji");

    const cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const drawnBy = async (selector) => {
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      return fonts.map((f) => `${f.isCustomFont ? "shipped" : "system"} ${f.familyName}`).sort();
    };
    // [element, the face that must draw its letters]; blanks may come from
    // the Latin face beside it, but nothing from the system.
    const CASES = [
      ["#header-status-pill span:last-child", "Noto Sans Arabic"],
      ["#nav-home span", "Noto Sans Arabic"],
      ["#emoji-sans", "Noto Color Emoji"],
      ["#emoji-mono", "Noto Color Emoji"],
    ];
    for (const [selector, face] of CASES) {
      const faces = await drawnBy(selector);
      assert.ok(faces.includes(`shipped ${face}`), `${selector}: ${faces}`);
      assert.deepEqual(faces.filter((f) => !f.startsWith("shipped")), [], selector);
    }
    await context.close();
  });
});
