// How presses land: a double click on what opens a page, a dialog or a panel,
// or on what takes itself away ("Sign out", a dialog's "Close"), is one click
// (the second press does nothing on what took its place), and so is a
// hesitant triple click as the desktop counts it, a click from
// the keyboard acts at once, the window's own texts are not selected by a
// double click while what a user copies is, and a connect that fails at once
// leaves the connecting state at once, as it does when the desktop shell
// says the state changed (before its failure alert shows). The real window's
// X input is tested in tests/system-road/window_page_test.cpp.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { account, calls, settle, shot, useBrowser } from "./harness.mjs";

// The names of the events the shell dispatches, as the page and the shell take them.
const SHELL_EVENTS = JSON.parse(readFileSync(new URL("../src/bridge/shellEvents.json", import.meta.url), "utf8"));

const session = useBrowser();
const signedIn = (over = {}, language = "zh-CN") => ({
  answers: { ready: [{ reply: { ok: true, app: account() } }], ...over },
  local: { "quorvelin.languagePreference": language },
});

// The middle of the first match, in the page's coordinates.
async function middleOf(page, css) {
  const box = await page.locator(css).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}
const selected = (page) => page.evaluate(() => window.getSelection().toString());
const toastShown = (page) => page.evaluate(() => !!document.querySelector("#global-toast-notifier"));

// What a press at (x, y) would land on, the topmost first: the id of each
// button there with whether it is chosen (aria-pressed), and whether it
// belongs to `within` (a page beneath a dialog counts too).
const buttonsAt = (page, [x, y], within = "body") =>
  page.evaluate(
    ([x, y, within]) =>
      [...new Set(document.elementsFromPoint(x, y).map((e) => e.closest("button")).filter(Boolean))].map((b) => ({
        id: b.id,
        text: b.textContent,
        pressed: b.getAttribute("aria-pressed"),
        inside: !!b.closest(within),
      })),
    [x, y, within],
  );
// Commands that act (a poll or a read only looks).
const LOOKS = new Set(["ready", "vpn_status", "app_devices", "refresh", "catalog", "get_client_settings", "check_update", "record_installation"]);
const acted = async (page, since) => (await calls(page)).slice(since).filter((c) => !LOOKS.has(c.cmd));

describe("a press that opens something is one click", () => {
  for (const language of ["en", "ar"]) {
    it(`a double click on a settings row opens its page and picks nothing on it (${language})`, async () => {
      // Connected with Japan chosen, the AI route on the United States and,
      // in English, the language following the system: under each row's
      // middle the page it opens puts an option not chosen ("Fast mode",
      // "Auto", a language), which the second press would pick.
      const connected = { vpn_status: [{ reply: { ok: true, data: { connected: true, countryPreference: "JP" } } }] };
      const aiOnUs = account({ connection: { ...account().connection, aiEgress: { enabled: true, preferCountry: "US", availableCountries: ["US", "JP"] } } });
      const preference = language === "en" ? "system" : language;
      const { page, context } = await session.open(
        {
          answers: { ready: [{ reply: { ok: true, app: aiOnUs } }], ...connected },
          local: { "quorvelin.languagePreference": preference },
          desktop: { doubleClickMs: 650 },
        },
        { locale: language },
      );
      // The first status poll: the page learns that Japan is chosen.
      await settle(page, 1100);
      await page.click("#nav-settings");
      await settle(page);
      const lang = await page.evaluate(() => document.documentElement.lang);
      for (const [row, opened] of [
        ["#settings-region-row", "#settings-region-page"],
        ["#settings-language-row", "#settings-language-page"],
        ["#settings-ai-row", "#settings-ai-page"],
      ]) {
        const since = (await calls(page)).length;
        const point = await middleOf(page, row);
        await page.mouse.dblclick(...point, { delay: 0 });
        await settle(page);
        assert.deepEqual(await acted(page, since), [], `a double click on ${row} picked something on its page`);
        assert.ok(await page.$(opened), `${row} did not open its page, or its second press left it`);
        const [under] = await buttonsAt(page, point);
        assert.ok(under && under.pressed === "false", `${row}: no option left to pick under the press: ${JSON.stringify(under)}`);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.languagePreference")), preference);
        assert.equal(await toastShown(page), false, `a double click on ${row} acted on its page`);
        assert.equal(await selected(page), "");
        if (row === "#settings-language-row") await shot(page, `clicks-language-page-after-double-click-${language}`);
        // Back, by the sub-page's own back button.
        await page.locator(opened).locator("xpath=preceding-sibling::div[1]//button").click();
        await settle(page);
      }
      await context.close();
    });
  }

  it("from the keyboard, what opened takes the next key at once", async () => {
    const { page, context } = await session.open(signedIn());
    await settle(page, 100);
    await page.click("#nav-settings");
    await settle(page);
    await page.focus("#settings-region-row");
    await page.keyboard.press("Enter");
    await settle(page);
    await page.focus("#region-option-JP");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.deepEqual((await calls(page, "set_country_preference")).map((c) => c.args.countryCode), ["JP"]);
    await context.close();
  });

  it("a double click on connect while signed out opens the sign-in panel and selects nothing", async () => {
    for (const locale of ["en", "ar"]) {
      const { page, context } = await session.open({ local: { "quorvelin.languagePreference": locale } });
      await settle(page, 100);
      const [x, y] = await middleOf(page, "#vpn-toggle-btn");
      await page.mouse.dblclick(x, y, { delay: 0 });
      await settle(page);
      assert.ok(await page.$("#auth-view"));
      assert.equal(await selected(page), "", `${locale}: the second press selected text`);
      // The panel put the focus in the e-mail field; the second press, on
      // the form beneath the pointer, must not take it away from there.
      await page.keyboard.type("mei@example.com");
      assert.equal(await page.inputValue("#auth-email"), "mei@example.com", `${locale}: the second press took the focus out of the e-mail field`);
      await settle(page, 600);
      await shot(page, `clicks-sign-in-after-double-click-${locale}`);
      await context.close();
    }
  });
});

// An account whose screen scrolls (two devices, dedicated lines on offer),
// scrolled to its end as a user does to reach Sign out: signed out, the
// screen stays scrolled to its end and "Sign in / Create account" stands
// where "Sign out" was.
const commerce = {
  dedicatedProducts: ["Tokyo", "Frankfurt"].map((name, i) => ({ id: `p${i}`, name, type: "exclusive", inStock: true, stockLeft: 2, trafficHuman: "1TB", monthlyPriceCny: "199" })),
};
const scrolling = {
  ready: [{ reply: { ok: true, app: account({ commerce }) } }],
  catalog: [{ reply: { ok: true, data: { commerce } } }],
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "d1", name: "This computer", current: true }, { id: "d2", name: "Phone", removable: true }] } } }],
};

// Signed in, the account screen scrolled to its end as a user does to reach
// "Sign out", and where a press on it lands.
async function openAtSignOut(language) {
  const { page, context } = await session.open(signedIn(scrolling, language), { locale: language });
  await settle(page, 100);
  await page.click("#nav-account");
  await settle(page);
  await page.evaluate(() => {
    const main = document.querySelector("main");
    main.scrollTop = main.scrollHeight;
  });
  const point = await middleOf(page, "#account-logout-btn");
  assert.equal((await buttonsAt(page, point))[0]?.id, "account-logout-btn", "something covers Sign out");
  return { page, context, point };
}

// The network diagnostic's window open over the settings, where a press on
// its Close lands, and the settings controls beneath that point (the
// window's own Close, inside the settings view too, is not beneath it).
async function openAtDiagnosticClose(language) {
  const { page, context } = await session.open(signedIn({ network_diagnostic: [{ hold: "diagnostic" }] }, language), { locale: language });
  await settle(page, 100);
  await page.click("#nav-settings");
  await settle(page);
  await page.click("#settings-diagnostic-btn");
  await settle(page);
  assert.ok(await page.$("#diagnostic-terminal-modal"));
  const point = await middleOf(page, "#diagnostic-terminal-close");
  const beneath = (await buttonsAt(page, point, "#settings-view")).filter((b) => b.inside && b.id !== "diagnostic-terminal-close");
  assert.ok(beneath.length > 0, "no settings control beneath Close: a later press could not act");
  return { page, context, point, beneath };
}

describe("a press that takes the pressed control away is one click", () => {
  for (const language of ["en", "ar"]) {
    it(`a double click on Sign out signs out and opens nothing on the button that takes its place (${language})`, async () => {
      const { page, context, point } = await openAtSignOut(language);
      await page.mouse.dblclick(...point, { delay: 0 });
      await settle(page);
      assert.equal((await calls(page, "logout")).length, 1);
      assert.equal(await page.$("#auth-view"), null, "the second press opened the sign-in panel");
      assert.ok(await page.$("#account-view"));
      // Where Sign out was, the button that signs in now stands: the second press landed on it.
      const [under] = await buttonsAt(page, point);
      assert.ok(under && under.id !== "account-logout-btn", `nothing took the place of Sign out: ${JSON.stringify(under)}`);
      await shot(page, `clicks-sign-out-after-double-click-${language}`);
      await context.close();
    });

    it(`a double click on the diagnostic window's Close closes it and acts on nothing beneath (${language})`, async () => {
      const { page, context, point, beneath } = await openAtDiagnosticClose(language);
      const since = (await calls(page)).length;
      await page.mouse.dblclick(...point, { delay: 0 });
      await settle(page);
      assert.equal(await page.$("#diagnostic-terminal-modal"), null, "Close did not close the window");
      assert.ok(await page.$("#settings-view"), `the second press opened a page of "${beneath[0].text}"`);
      assert.deepEqual(await acted(page, since), [], `the second press acted on "${beneath[0].text}"`);
      assert.equal(await toastShown(page), false);
      await shot(page, `clicks-settings-after-double-click-on-close-${language}`);
      await context.close();
    });
  }
});

describe("a hesitant triple click is one click", () => {
  // Presses at 0, 300 and 740 ms under the desktop's 400 ms interval: the
  // desktop counts the third press in the triple click (within twice the
  // interval of the first) though it comes 440 ms after the second. What the
  // first press opened or put in its control's place takes neither later press.
  const hesitantTripleClick = async (page, point) => {
    await page.mouse.move(...point);
    for (const [after, count] of [[0, 1], [300, 2], [440, 3]]) {
      await settle(page, after);
      await page.mouse.down({ clickCount: count });
      await page.mouse.up({ clickCount: count });
    }
    await settle(page);
  };

  for (const language of ["en", "ar"]) {
    it(`on Change region: nothing is picked on the region page (${language})`, async () => {
      // Connected with Japan chosen: "Fast mode", not chosen, lies under the row's middle.
      const connected = { vpn_status: [{ reply: { ok: true, data: { connected: true, countryPreference: "JP" } } }] };
      const { page, context } = await session.open(signedIn(connected, language), { locale: language });
      await settle(page, 1100);
      await page.click("#nav-settings");
      await settle(page);
      const since = (await calls(page)).length;
      const point = await middleOf(page, "#settings-region-row");
      await hesitantTripleClick(page, point);
      assert.deepEqual(await acted(page, since), [], "a later press picked something on the region page");
      assert.ok(await page.$("#settings-region-page"), "the region page did not open, or a later press left it");
      const [under] = await buttonsAt(page, point);
      assert.ok(under && under.pressed === "false", `no option left to pick under the press: ${JSON.stringify(under)}`);
      assert.equal(await toastShown(page), false);
      await shot(page, `clicks-region-page-after-hesitant-triple-click-${language}`);
      await context.close();
    });

    it(`on Sign out: the sign-in panel does not open (${language})`, async () => {
      const { page, context, point } = await openAtSignOut(language);
      await hesitantTripleClick(page, point);
      assert.equal((await calls(page, "logout")).length, 1);
      assert.equal(await page.$("#auth-view"), null, "a later press opened the sign-in panel");
      const [under] = await buttonsAt(page, point);
      assert.ok(under && under.id !== "account-logout-btn", `nothing took the place of Sign out: ${JSON.stringify(under)}`);
      await shot(page, `clicks-sign-out-after-hesitant-triple-click-${language}`);
      await context.close();
    });

    it(`on the diagnostic window's Close: nothing beneath acts (${language})`, async () => {
      const { page, context, point, beneath } = await openAtDiagnosticClose(language);
      const since = (await calls(page)).length;
      await hesitantTripleClick(page, point);
      assert.equal(await page.$("#diagnostic-terminal-modal"), null, "Close did not close the window");
      assert.ok(await page.$("#settings-view"), `a later press opened a page of "${beneath[0].text}"`);
      assert.deepEqual(await acted(page, since), [], `a later press acted on "${beneath[0].text}"`);
      assert.equal(await toastShown(page), false);
      await shot(page, `clicks-settings-after-hesitant-triple-click-on-close-${language}`);
      await context.close();
    });
  }
});

describe("selectable text", () => {
  it("a double click on the window's own words selects nothing; the account's e-mail can be copied", async () => {
    const { page, context } = await session.open(signedIn());
    await settle(page, 100);
    await page.click("#nav-settings");
    await settle(page);
    await page.dblclick("#settings-view h2");
    assert.equal(await selected(page), "");
    await page.click("#nav-account");
    await settle(page);
    await page.click("#account-display-name", { clickCount: 3 });
    assert.equal((await selected(page)).trim(), "mei@example.com");
    await context.close();
  });
});

describe("a connect that fails at once", () => {
  for (const [label, answer] of [
    ["the back end refused it", { reply: { ok: false, message: "线路握手失败" } }],
    ["the VPN service did not answer", { reject: "VPN 服务暂不可用，请重新连接" }],
  ]) {
    it(`shows the disconnected state with its alert at once: ${label}`, async () => {
      const { page, context } = await session.open(signedIn({ toggle_vpn: [answer] }));
      await settle(page, 100);
      await page.click("#vpn-toggle-btn");
      // No time passes on the page's clock: the failure is known at once.
      await settle(page);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
      assert.equal(await page.getAttribute("#global-toast-notifier", "data-tone"), "failure");
      await context.close();
    });
  }

  it("shows the disconnected state once the first status after the connect finds it failed", async () => {
    const { page, context } = await session.open(
      signedIn({
        toggle_vpn: [{ reply: { ok: true, message: "正在准备 Quorvelin VPN", data: { status: "preparing", connecting: true } } }],
        vpn_status: [{ reply: { ok: true, data: { connected: false, connecting: false } } }],
      }),
    );
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connecting");
    // The service refused the connect at once: its failure stands in the status.
    await page.evaluate(() =>
      window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: false, connecting: false, status: "failed", error: "连接失败" } } }]),
    );
    // One status poll later, well within the connect's shortest time on screen.
    await settle(page, 1000);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    await context.close();
  });

  // What the desktop shell evaluates before its failure alert shows, and
  // waits for: the page polls at once and shows what it found. Here with the
  // answers it pushed and the phase shown when they settled, the moment the
  // shell would show its alert.
  const statusChanged = (name) => {
    const taken = [];
    window.dispatchEvent(new CustomEvent(name, { detail: { taken } }));
    return Promise.allSettled(taken).then(() => [taken.length, document.querySelector("#vpn-toggle-btn").dataset.phase]);
  };

  it("shows the disconnected state at once when the shell says the state changed", async () => {
    const { page, context } = await session.open(
      signedIn({
        toggle_vpn: [{ reply: { ok: true, message: "正在准备 Quorvelin VPN", data: { status: "preparing", connecting: true } } }],
        vpn_status: [{ reply: { ok: true, data: { connected: false, connecting: true, status: "preparing" } } }],
      }),
    );
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page, 200);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connecting");
    await page.evaluate(() =>
      window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: false, connecting: false, status: "failed", error: "连接失败" } } }]),
    );
    const polls = (await calls(page, "vpn_status")).length;
    // No time passes on the page's clock: no poll of its own comes.
    assert.deepEqual(await page.evaluate(statusChanged, SHELL_EVENTS.statusChanged), [1, "off"], "shown before the shell is answered");
    assert.equal((await calls(page, "vpn_status")).length, polls + 1, "polled at once");
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    await context.close();
  });
});

// The desktop counts mouse presses into a multiple click, never a key: Return
// on the connect button acts as on every other control, right after a mouse
// click or another Return. A press whose click never came (dragged off the
// button) starts no multiple click: the press after it acts, as on "Change
// region". Signed in, a connect stays in flight ("Connecting") until the end.
describe("a key press is never part of a mouse multiple click", () => {
  const connecting = () => signedIn({ toggle_vpn: [{ hold: "connect" }] });
  const sentConnects = async (page) => (await calls(page, "toggle_vpn")).map((c) => c.args.connected);

  // Return's click as the window's web view sends it: detail 0, in the
  // middle of the focused control (Chromium's own lies at the page's corner).
  const returnAsTheWindowSendsIt = (page) =>
    page.evaluate(() => {
      const button = document.activeElement;
      const box = button.getBoundingClientRect();
      const at = { clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 };
      button.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, detail: 0, ...at }));
    });
  const pressReturn = { browser: (page) => page.keyboard.press("Enter"), window: returnAsTheWindowSendsIt };

  // [name, the first press (mouse or Return), ms until Return, how Return's click comes]
  const keyCases = [
    ["Return 150 ms after a mouse click", "mouse", 150, "browser"],
    ["Return 250 ms after a mouse click", "mouse", 250, "browser"],
    ["Return 150 ms after a mouse click, its click in the button's middle", "mouse", 150, "window"],
    ["Return 250 ms after a mouse click, its click in the button's middle", "mouse", 250, "window"],
    ["Return 100 ms after Return", "key", 100, "browser"],
  ];
  for (const [name, first, gap, how] of keyCases) {
    it(`${name} on the connect button cancels the connect`, async () => {
      const { page, context } = await session.open(connecting());
      await settle(page, 100);
      if (first === "mouse") await page.mouse.click(...(await middleOf(page, "#vpn-toggle-btn")));
      else {
        await page.focus("#vpn-toggle-btn");
        await pressReturn[how](page);
      }
      await settle(page, gap);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connecting");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "vpn-toggle-btn");
      await pressReturn[how](page);
      await settle(page);
      assert.deepEqual(await sentConnects(page), [true, false], "Return did not act");
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
      await context.close();
    });
  }

  // A press dragged off the control (no click comes of it), then at once a
  // press in the same place, which the desktop counts as the second of a
  // double click.
  const draggedOffThenPressed = async (page, point) => {
    await page.mouse.move(...point);
    await page.mouse.down({ clickCount: 1 });
    await page.mouse.move(point[0], point[1] + 120, { steps: 4 });
    await page.mouse.up({ clickCount: 1 });
    await page.mouse.move(...point);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await settle(page);
  };

  it("a press right after one dragged off the connect button cancels the connect", async () => {
    const { page, context } = await session.open(connecting());
    await settle(page, 100);
    const point = await middleOf(page, "#vpn-toggle-btn");
    await page.mouse.click(...point);
    await settle(page, 2000);
    await draggedOffThenPressed(page, point);
    assert.deepEqual(await sentConnects(page), [true, false], "the press after the dragged one did nothing");
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    await context.close();
  });

  it("the same gesture on Change region opens the region page", async () => {
    const { page, context } = await session.open(signedIn());
    await settle(page, 100);
    await page.click("#nav-settings");
    await settle(page, 2000);
    await draggedOffThenPressed(page, await middleOf(page, "#settings-region-row"));
    assert.ok(await page.$("#settings-region-page"), "the press after the dragged one did nothing");
    await context.close();
  });
});
