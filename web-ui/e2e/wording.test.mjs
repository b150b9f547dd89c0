// Texts in the languages with longer words than Chinese: nothing is cut off
// with an ellipsis or clipped by its box, nothing spills out of its button,
// and a name, a date, an amount or a short label keeps its one line. Also the
// wording a desktop user reads: "Click", "/ day", a space before "(in the
// server list)".
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";
import { LANGUAGES as PAGE_LANGUAGES } from "./i18n.scan.mjs";

const session = useBrowser();
// Chinese, the page's own wording, has the short words: it is not walked.
const LANGUAGES = PAGE_LANGUAGES.filter((language) => language !== "zh-CN");

const DEVICES = {
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "cur", name: "Laptop", current: true }, { id: "p8", name: "Pixel 8", removable: true }] } } }],
};
const DEDICATED_LINE = {
  user: {
    dedicated: [
      { id: "d1", name: "Tokyo", status: "active", lineName: "JP-DED-1", trafficLimitHuman: "1TB", trafficUsedHuman: "12GB", trafficLeftHuman: "988GB", trafficPercent: 1, expiresAt: "2027-03-31" },
    ],
  },
};
const signedIn = (over = {}, more = {}) => ({ ready: [{ reply: { ok: true, app: account(over) } }], ...more });
const PLAN = { id: "plus", name: "Plus", monthlyPriceCny: "29.90", weeklyPriceCny: "9", quarterlyPriceCny: "79", yearlyPriceCny: "299", trafficGb: 200 };
const CATALOG = { catalog: [{ reply: { ok: true, data: { commerce: { plans: [PLAN], settings: { alipayEnabled: true, wechatEnabled: true } } } } }] };
const DIAGNOSTIC = { network_diagnostic: [{ reply: { ok: true, data: { level: "良好", conclusion: "网络良好" } } }] };
const GUEST = { ready: [{ reply: { ok: true, app: null } }] };

// [name, answers, steps, texts that keep one line (selector, or selector and the piece of its text)]
const SCREENS = [
  ["home-guest", GUEST, [], []],
  ["home", signedIn(), [], [["#expiry-badge", "2026-12-31"]]],
  ["settings", signedIn(), ["#nav-settings"], ["#settings-check-update-btn > span", "#settings-diagnostic-btn > span"]],
  ["account", signedIn(DEDICATED_LINE, DEVICES), ["#nav-account"], [".account-device span", ["#account-profile-card", "2026-12-31"]]],
  ["account-guest-like", signedIn({ user: { identId: "gabcd1234" } }), ["#nav-account"], []],
  ["device-removal", signedIn({}, DEVICES), ["#nav-account", "button[data-device-id='p8']"], [["#disconnect-confirm-modal", "Pixel 8"]]],
  ["settings-region", signedIn(), ["#nav-settings", "#settings-region-row"], []],
  ["settings-ai", signedIn(), ["#nav-settings", "#settings-ai-row"], []],
  ["settings-language", signedIn(), ["#nav-settings", "#settings-language-row"], []],
  ["purchase", signedIn({}, CATALOG), ["#nav-account", "#account-subscribe-btn"], ["#purchase-new-expiry"]],
  ["diagnostic", signedIn({}, DIAGNOSTIC), ["#nav-settings", "#settings-diagnostic-btn"], ["#diagnostic-terminal-title"]],
];

// Everything visible that a user would read as cut or spilled.
function faults(page, keepLine) {
  return page.evaluate((keep) => {
    const found = [];
    const visible = (el) => {
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.opacity !== "0";
    };
    const ownText = (el) => Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== "");
    for (const el of document.querySelectorAll("#root *")) {
      if (!visible(el) || !ownText(el) || el.closest("textarea, input")) continue;
      const style = getComputedStyle(el);
      const clips = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
      if (clips && el.scrollWidth > el.clientWidth + 1) found.push(`cut: ${el.textContent.trim()}`);
    }
    for (const button of document.querySelectorAll("#root button")) {
      if (!visible(button)) continue;
      const box = button.getBoundingClientRect();
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.data.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1) {
            found.push(`spills out of its button: ${node.data.trim()}`);
            break;
          }
        }
      }
    }
    // Lines a text is drawn on: distinct tops of its pieces.
    const lines = (node, from, to) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
    };
    for (const entry of keep) {
      const [selector, piece] = Array.isArray(entry) ? entry : [entry, null];
      const elements = Array.from(document.querySelectorAll(selector)).filter(visible);
      if (!elements.length) found.push(`missing: ${selector}`);
      for (const el of elements) {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let seen = false;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = piece === null ? 0 : node.data.indexOf(piece);
          if (!node.data.trim() || at < 0) continue;
          seen = true;
          const end = piece === null ? node.data.length : at + piece.length;
          if (lines(node, at, end) > 1) found.push(`broken over lines: ${node.data.slice(at, end).trim()}`);
        }
        if (!seen) found.push(`missing: ${selector} ${piece ?? ""}`);
      }
    }
    return found;
  }, keepLine);
}

async function visit(language, [name, answers, steps]) {
  const { page, context } = await session.open({ local: { "quorvelin.languagePreference": language }, answers });
  await settle(page, 200);
  for (const step of steps) {
    await page.click(step);
    await settle(page, 200);
  }
  await settle(page, 300);
  await shot(page, `wording-${name}-${language}`);
  return { page, context };
}

describe("texts in longer languages", () => {
  for (const language of LANGUAGES) {
    it(`${language}: nothing cut, spilled or broken`, async () => {
      const result = {};
      for (const screen of SCREENS) {
        const { page, context } = await visit(language, screen);
        result[screen[0]] = await faults(page, screen[3]);
        await context.close();
      }
      assert.deepEqual(result, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
    });
  }

  // Fixed texts follow the language too: the diagnostic window's title, and
  // the removal dialog's English echo of its heading only on the Chinese
  // screen it was made for.
  const TITLES = {
    "zh-CN": "Quorvelin 诊断控制台",
    en: "Quorvelin Diagnostic Console",
    ru: "Консоль диагностики Quorvelin",
    ar: "وحدة تحكم التشخيص في Quorvelin",
    tr: "Quorvelin Tanılama Konsolu",
    vi: "Bảng điều khiển chẩn đoán Quorvelin",
  };
  it("fixed texts are in the language shown", async () => {
    const shown = {};
    for (const language of Object.keys(TITLES)) {
      const removal = await visit(language, SCREENS.find(([name]) => name === "device-removal"));
      const echo = (await removal.page.textContent("#disconnect-confirm-modal")).includes("REMOVE SIGNED-IN DEVICE");
      await removal.context.close();
      const diagnostic = await visit(language, SCREENS.find(([name]) => name === "diagnostic"));
      shown[language] = { title: (await diagnostic.page.textContent("#diagnostic-terminal-title")).trim(), echo };
      await diagnostic.context.close();
    }
    assert.deepEqual(shown, Object.fromEntries(Object.entries(TITLES).map(([language, title]) => [language, { title, echo: language === "zh-CN" }])));
  });

  it("speaks to a desktop user and keeps its spaces and units", async () => {
    const shown = {};
    for (const screen of SCREENS.filter(([name]) => ["home", "account"].includes(name))) {
      const { page, context } = await visit("en", screen);
      shown[screen[0]] = (await page.textContent("#root")).replace(/\s+/g, " ");
      await context.close();
    }
    assert.ok(shown.home.includes("Click Connect to protect your privacy"), shown.home);
    assert.ok(shown.account.includes("0.80 GB / day"), shown.account);
    assert.ok(shown.account.includes("JP-DED-1 (in the server list)"), shown.account);
  });
});
