// Every text the user can read, on every screen and dialog reachable here,
// stands out at least 4.5:1 from what is drawn behind it, in one skin (the
// files contrast.<skin>.test.mjs run it for each). The figure comes from the
// pixels: the frame is grabbed twice at two device pixels per CSS pixel, once
// as shown and once with every text transparent, so translucent cards, the
// skins' gradients and faded texts count as the eye sees them. Texts of
// disabled controls are left out (they say they cannot be used), except the
// sign-in panel's resend countdown, the only place that says when a code may
// be asked for again (measured in every language); and so is anything a
// dialog covers. The screens come in three groups, each a test of its own
// (one short run each on a loaded machine).
import assert from "node:assert/strict";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { ARTIFACTS, account, animationsSettled, settle } from "./harness.mjs";
import { ALL_LANGUAGES } from "./i18n.scan.mjs";
import { decodePng, textContrast } from "./pixels.mjs";

const SCALE = 2;
const MINIMUM = 4.5;

const GiB = 1024 ** 3;
const status = (data) => ({ reply: { ok: true, data } });
const DEVICES = {
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "cur", name: "Laptop", current: true }, { id: "p8", name: "Pixel 8", removable: true }] } } }],
};
const GUEST = { ready: [{ reply: { ok: true, app: null } }] };
const signedIn = (over = {}, more = {}) => ({ ready: [{ reply: { ok: true, app: account(over) } }], ...DEVICES, ...more });
const DEDICATED = {
  user: {
    dedicated: [
      { id: "d1", name: "Tokyo", status: "active", lineName: "JP-DED-1", trafficLimitHuman: "1TB", trafficUsedHuman: "950GB", trafficLeftHuman: "50GB", trafficPercent: 95, expiresAt: "2027-03-31" },
      { id: "d2", name: "Osaka", status: "pending", slaDueAt: "2026-06-16T10:00:00Z" },
    ],
  },
  commerce: {
    dedicatedProducts: [
      { id: "p1", name: "Tokyo", type: "exclusive", inStock: false, trafficHuman: "1TB", monthlyPriceCny: "199" },
      { id: "p2", name: "Seoul", type: "shared", seatsLeft: 3, trafficHuman: "500GB", monthlyPriceCny: "99" },
    ],
    settings: { usdtEnabled: true, alipayEnabled: true },
  },
};
const PLAN = { id: "plus", name: "Plus", monthlyPriceCny: "29.90", weeklyPriceCny: "9", quarterlyPriceCny: "79", yearlyPriceCny: "299", trafficGb: 200 };
const catalog = (settings) => ({ catalog: [{ reply: { ok: true, data: { commerce: { plans: [PLAN], settings } } } }] });
const NO_UPDATE = { check_update: [{ reply: { ok: true, data: { available: false, currentVersion: "1.0.106" } } }] };
const UPDATE_LATER = {
  check_update: [
    { reply: { ok: true, data: { available: false } } },
    { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
  ],
};
const DIAGNOSTIC = {
  network_diagnostic: [
    { reply: { ok: true, data: { level: "良好", connected: true, okCount: 1, totalCount: 1, results: [{ group: "基础网络", name: "Apple", ok: true, latencyMs: 35, status: 200 }], conclusion: "网络良好" } } },
  ],
};
const signIn = async (page) => {
  await page.fill("#auth-email", "mei@example.com");
  await page.fill("#auth-code", "123456");
  await page.click("#auth-submit-btn");
};
const wait = (ms) => (page) => settle(page, ms);
const sendCode = async (page) => {
  await page.fill("#auth-email", "mei@example.com");
  await page.click("#auth-send-code-btn");
};
// Disabled controls whose text is read all the same.
const READ_WHILE_DISABLED = ["#auth-send-code-btn"];

// [name, script, steps, a text that must be among those measured]: each step
// a selector to click or a function of the page.
const SCREENS = [
  ["home-guest", { answers: GUEST }, []],
  ["home", { answers: signedIn() }, []],
  ["home-connecting", { answers: signedIn({}, { toggle_vpn: [{ hold: "connect" }], vpn_status: [status({ connected: false })] }) }, ["#vpn-toggle-btn"]],
  [
    "home-connected",
    { answers: signedIn({}, { vpn_status: [status({ connected: true, exitCountryCode: "JP", sample: { downloadBytes: 1, uploadBytes: 1 } })] }) },
    [wait(1100)],
  ],
  ["home-expired", { answers: signedIn({ user: { expiresAt: "2026-06-01" } }) }, []],
  ["home-used-up", { answers: signedIn({ user: { usage: { usage: { total: 100 * GiB }, limit: { bytes: 100 * GiB }, reset: { daysRemaining: 3 } } } }) }, []],
  ["home-ends-soon", { answers: signedIn({ user: { expiresAt: "2026-06-17" } }) }, []],
  ["home-update", { answers: signedIn({}, { check_update: [{ reply: { ok: true, data: { available: true, latestVersion: "1.0.107" } } }] }) }, []],
  ["home-sync-failed", { answers: { ready: [{ reject: "offline" }] } }, []],
  ["home-resolver-notice", { answers: signedIn({}, { vpn_status: [status({ connected: false, status: "stopped", resolverRebuilt: true })] }) }, [wait(1100)]],
  ["settings", { answers: signedIn() }, ["#nav-settings"]],
  ["settings-language", { answers: signedIn() }, ["#nav-settings", "#settings-language-row"]],
  [
    "settings-ai",
    { answers: signedIn({ connection: { aiEgress: { enabled: true, preferCountry: "JP", preferenceHonored: false, availableCountries: ["US", "JP"] } } }) },
    ["#nav-settings", "#settings-ai-row"],
  ],
  ["settings-region", { answers: signedIn() }, ["#nav-settings", "#settings-region-row"]],
  ["diagnostic", { answers: signedIn({}, DIAGNOSTIC) }, ["#nav-settings", "#settings-diagnostic-btn"]],
  ["update-dialog", { answers: signedIn({}, UPDATE_LATER) }, ["#nav-settings", "#settings-check-update-btn"]],
  ["toast", { answers: signedIn({}, NO_UPDATE) }, ["#nav-settings", "#settings-check-update-btn"]],
  ["account", { answers: signedIn(DEDICATED) }, ["#nav-account"]],
  ["device-removal", { answers: signedIn() }, ["#nav-account", "button[data-device-id='p8']"]],
  ["dedicated-order", { answers: signedIn(DEDICATED) }, ["#nav-account", ".dedicated-product button"]],
  ["purchase", { answers: signedIn({}, catalog({ alipayEnabled: true, wechatEnabled: true })) }, ["#nav-account", "#account-subscribe-btn"]],
  ["purchase-no-method", { answers: signedIn({}, catalog({})) }, ["#nav-account", "#account-subscribe-btn"]],
  [
    "purchase-paying",
    {
      answers: signedIn(
        {},
        {
          ...catalog({ alipayEnabled: true }),
          create_app_order: [{ reply: { ok: true, data: { id: "o-1", amountCny: "29.90", payUrl: "https://pay.example/o-1" } } }],
          open_external_url: [{ reply: { ok: true } }],
        },
      ),
    },
    ["#nav-account", "#account-subscribe-btn", "#purchase-buy"],
  ],
  ["sign-in", { answers: GUEST }, ["#nav-account"]],
  ...ALL_LANGUAGES.map((language) => [
    `sign-in-code-sent-${language}`,
    { answers: { ...GUEST, request_register_code: [{ reply: { ok: true, data: {} } }] }, local: { "quorvelin.languagePreference": language } },
    ["#nav-account", sendCode],
    // The countdown itself is measured: "60s 后重发", "Resend in 60s"…
    /60/,
  ]),
  [
    "device-limit",
    { answers: { ...GUEST, login: [{ reply: { ok: false, data: { deviceLimitExceeded: true, limit: 5, used: 5, deviceLimitRetryToken: "t" } } }] } },
    ["#nav-account", signIn],
  ],
  [
    "forced-update",
    { answers: { ...GUEST, check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.200" } } }] }, local: { "quorvelin.forceUpdateRequirement": JSON.stringify({ latestVersion: "1.0.200" }) } },
    [],
  ],
];

// The texts on screen: each text node (and each text field's and text
// area's text) that is visible and not covered, with the boxes its glyphs
// take, in CSS pixels.
function textsOnScreen(page) {
  return page.evaluate((readWhileDisabled) => {
    const found = [];
    const shown = (el) => {
      for (let at = el; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.visibility === "hidden" || style.display === "none" || Number(style.opacity) === 0) return false;
      }
      return true;
    };
    const inert = (el) =>
      Boolean(el.closest("button:disabled, input:disabled, textarea:disabled, [aria-disabled='true']")) &&
      !readWhileDisabled.some((selector) => el.closest(selector));
    // Not covered: at the middle of each box, what the pointer would reach is
    // the text's own element or inside it.
    const uncovered = (el, rect) => {
      const hit = document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
      return Boolean(hit) && (hit === el || el.contains(hit) || hit.contains(el));
    };
    const onScreen = (r) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
    const take = (el, text, rects) => {
      const boxes = rects.filter(onScreen).filter((r) => uncovered(el, r));
      if (boxes.length) found.push({ text: text.trim().slice(0, 60), boxes: boxes.map((r) => ({ x: r.x, y: r.y, width: r.width, height: r.height })) });
    };
    const walker = document.createTreeWalker(document.getElementById("root"), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.data.trim() || !el || el.closest("textarea") || !shown(el) || inert(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      take(el, node.data, Array.from(range.getClientRects()));
    }
    for (const el of document.querySelectorAll("#root textarea, #root input")) {
      const text = el.value || el.getAttribute("placeholder") || "";
      if (!text.trim() || !shown(el) || inert(el)) continue;
      take(el, text.split("\n")[0], [el.getBoundingClientRect()]);
    }
    return found;
  }, READ_WHILE_DISABLED);
}

const FREEZE = "*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }";
const NO_TEXT =
  "*, *::before, *::after, ::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; text-decoration-color: transparent !important; }";

// Each text on the screen shown now with its contrast, lowest first; the
// frame as shown is kept as an artefact.
async function measure(page, artefact) {
  await animationsSettled(page);
  await page.addStyleTag({ content: FREEZE });
  const texts = await textsOnScreen(page);
  const png = await page.screenshot();
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(join(ARTIFACTS, `${artefact}.png`), png);
  const shown = decodePng(png);
  const style = await page.addStyleTag({ content: NO_TEXT });
  const bare = decodePng(await page.screenshot());
  await style.evaluate((el) => el.remove());
  const device = (box) => ({ x: box.x * SCALE, y: box.y * SCALE, width: box.width * SCALE, height: box.height * SCALE });
  return texts
    .map(({ text, boxes }) => ({ text, ...textContrast(shown, bare, boxes.map(device)) }))
    .filter((m) => m.ratio !== undefined)
    .sort((p, q) => p.ratio - q.ratio);
}

// Each screen's group, by its name, and the fewest texts a group must measure
// (a sweep that finds far fewer measures nothing the user reads).
const GROUPS = {
  home: { of: (name) => name.startsWith("home") || name === "forced-update", fewest: 70 },
  settings: { of: (name) => /^(settings|diagnostic|update-dialog|toast)/.test(name), fewest: 45 },
  account: { of: (name) => /^(account|device|dedicated|purchase|sign-in)/.test(name), fewest: 90 },
};
const groupOf = (name) => {
  const groups = Object.keys(GROUPS).filter((group) => GROUPS[group].of(name));
  assert.equal(groups.length, 1, `${name} is in exactly one group, not ${groups.length}`);
  return groups[0];
};

// The sweep of one group of screens in one skin; `session` from useBrowser().
export function sweepSkin(session, skin, group) {
  it(`${skin}: every text reaches ${MINIMUM}:1`, async () => {
    const faint = [];
    let measured = 0;
    for (const [name, script, steps, mustMeasure] of SCREENS) {
      if (groupOf(name) !== group) continue;
      const { page, context } = await session.open(
        { ...script, local: { "pqs05-skin": skin, "quorvelin.languagePreference": "en", ...script.local } },
        { scale: SCALE },
      );
      await settle(page, 200);
      for (const step of steps) {
        if (typeof step === "function") await step(page);
        else await page.click(step);
        await settle(page, 300);
      }
      const texts = await measure(page, `contrast-${skin}-${name}`);
      measured += texts.length;
      if (mustMeasure) assert.ok(texts.some(({ text }) => mustMeasure.test(text)), `${name}: nothing measured matches ${mustMeasure}`);
      for (const { text, ratio } of texts) if (ratio < MINIMUM) faint.push(`${name}: "${text}" ${ratio.toFixed(2)}:1`);
      await context.close();
    }
    assert.ok(measured > GROUPS[group].fewest, `only ${measured} texts measured`);
    assert.deepEqual(faint, []);
  });
}
