// Shared by the page tests that look at whole screens in every language:
// the scan for Chinese left on screen (text nodes, text areas, translated
// attributes), the usual answers, and a walk through a list of screens that
// takes a screenshot of each and reads what its marker shows.
import assert from "node:assert/strict";
import { account, bounded, settle, shot } from "./harness.mjs";

export const ALL_LANGUAGES = ["zh-CN", "en", "ru", "ar", "tr", "vi"];
// The languages a suite that walks every language goes through: all of them,
// or the one QV_E2E_LANGUAGE names. ctest runs such a suite as one test per
// language (web-ui/CMakeLists.txt), so each part stays well within its limit.
export const LANGUAGES = chosenLanguages(process.env.QV_E2E_LANGUAGE);

function chosenLanguages(code) {
  if (!code) return ALL_LANGUAGES;
  if (!ALL_LANGUAGES.includes(code)) throw new Error(`QV_E2E_LANGUAGE names no language of the page: ${code}`);
  return [code];
}
// The language page names each language in its own script.
const ALLOWED = ["简体中文"];
const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;

// Visible text of the page and the translated attributes of visible elements,
// one entry per text or attribute that still holds Chinese.
export function chineseLeft(page) {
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
    // A text area's text is its value, not a text node.
    for (const el of document.body.querySelectorAll("textarea")) {
      if (!visible(el)) continue;
      for (const line of el.value.split("\n")) if (han.test(line)) found.push(line.trim());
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

// Controls on screen whose accessible name (as the browser computes it for a
// screen reader) is empty: a control that shows only an icon needs a label.
export async function unnamedControls(page) {
  const cdp = await bounded("newCDPSession", page.context().newCDPSession(page));
  try {
    const { nodes } = await bounded("Accessibility.getFullAXTree", cdp.send("Accessibility.getFullAXTree"));
    const controls = new Set(["button", "link", "switch", "checkbox", "radio", "textbox", "combobox", "menuitem", "tab"]);
    const unnamed = nodes.filter((n) => !n.ignored && controls.has(n.role?.value) && !String(n.name?.value ?? "").trim());
    const described = [];
    for (const n of unnamed) {
      const { node } = await bounded("DOM.describeNode", cdp.send("DOM.describeNode", { backendNodeId: n.backendDOMNodeId }));
      const attributes = Object.fromEntries((node.attributes ?? []).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v, all[i + 1]]]), []));
      described.push(`${n.role.value} <${node.localName}${attributes.id ? `#${attributes.id}` : ""} class="${attributes.class ?? ""}">`);
    }
    return described;
  } finally {
    await cdp.detach();
  }
}

// Each screen on a fresh page, reached the way a guest reaches it.
export const GUEST = { ready: [{ reply: { ok: true, app: null } }] };
export const SIGNED_IN = { ready: [{ reply: { ok: true, app: account() } }] };
export const signedInAs = (over, more = {}) => ({ ready: [{ reply: { ok: true, app: account(over) } }], ...more });

// Signing in from the guest's home; the toast that follows is on screen.
export const signIn = (app) => ({
  answers: { ...GUEST, login: [{ reply: { ok: true, app } }] },
  steps: [
    "#nav-account",
    async (page) => {
      await page.fill("#auth-email", "mei@example.com");
      await page.fill("#auth-code", "123456");
    },
    "#auth-submit-btn",
  ],
});

// Each screen of `list` ([name, answers, steps, marker]) on a fresh page in
// language `code`: what is left in Chinese, the text its marker shows, and
// the controls without a name.
export async function visitScreens(session, list, code) {
  const seen = {};
  const shown = {};
  const unnamed = {};
  for (const [name, answers, steps, marker] of list) {
    const { page, context } = await session.open({ local: { "quorvelin.languagePreference": code }, answers });
    await settle(page, 100);
    for (const step of steps) {
      if (typeof step === "function") await step(page);
      else await page.click(step);
      await settle(page, 100);
    }
    await page.waitForSelector(marker, { state: "attached" });
    await settle(page, 500);
    assert.equal(await page.evaluate(() => document.body.dataset.locale), code);
    await shot(page, `i18n-${name}-${code}`);
    seen[name] = await chineseLeft(page);
    unnamed[name] = await unnamedControls(page);
    shown[name] = (
      await page.evaluate((selector) => {
        const el = document.querySelector(selector);
        return [el.textContent, ...Array.from(el.querySelectorAll("textarea"), (area) => area.value)].join(" ");
      }, marker)
    )
      // Unicode isolates around values (Arabic) are invisible; the wording is what is compared.
      .replace(/[\u2066-\u2069]/g, "")
      .replace(/\s+/g, " ")
      .trim();
    await context.close();
  }
  return { seen, shown, unnamed };
}
