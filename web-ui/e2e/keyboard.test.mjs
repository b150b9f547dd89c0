// The page from the keyboard: Enter in the sign-in form's e-mail field asks
// for the code before it signs in; every dialog takes the focus when it
// opens, keeps Tab and Shift+Tab inside, closes on Escape (unless it may not
// close now), and gives the focus back to where it was.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, calls, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();

const GUEST = { ready: [{ reply: { ok: true, app: null } }] };
const DEVICES = {
  app_devices: [{ reply: { ok: true, data: { limit: 5, devices: [{ id: "cur", name: "Laptop", current: true }, { id: "p8", name: "Pixel 8", removable: true }] } } }],
};
const signedIn = (more = {}) => ({ ready: [{ reply: { ok: true, app: account() } }], ...DEVICES, ...more });

// Where the focus is: the focused element's id, else its text.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el && el !== document.body ? el.id || el.textContent.trim() : "(nothing)";
  });
const focusInside = (page, selector) => page.evaluate((s) => Boolean(document.querySelector(s)?.contains(document.activeElement)), selector);

describe("sign-in form", () => {
  it("Enter in the e-mail field sends the code first, then signs in", async () => {
    const { page, context } = await session.open({
      answers: { ...GUEST, request_register_code: [{ reply: { ok: true, data: {} } }], login: [{ hold: "login" }] },
    });
    await settle(page, 100);
    await page.click("#nav-account");
    await settle(page);
    await page.fill("#auth-email", "mei@example.com");
    await page.press("#auth-email", "Enter");
    await settle(page);
    assert.deepEqual(await calls(page, "request_register_code"), [{ cmd: "request_register_code", args: { payload: { email: "mei@example.com" } } }]);
    assert.equal((await calls(page, "login")).length, 0, "Enter did not submit the form without a code");
    assert.equal(await focused(page), "auth-code", "the code field takes the focus once the code is sent");
    await shot(page, "keyboard-code-sent");

    // The code is typed; Enter in either field now signs in.
    await page.fill("#auth-code", "123456");
    await page.press("#auth-email", "Enter");
    await settle(page);
    assert.equal((await calls(page, "request_register_code")).length, 1, "no second code");
    assert.equal((await calls(page, "login")).length, 1);
    await context.close();
  });

  it("Enter in the e-mail field with a code already typed signs in", async () => {
    const { page, context } = await session.open({ answers: { ...GUEST, login: [{ hold: "login" }] } });
    await settle(page, 100);
    await page.click("#nav-account");
    await settle(page);
    await page.fill("#auth-code", "123456");
    await page.fill("#auth-email", "mei@example.com");
    await page.press("#auth-email", "Enter");
    await settle(page);
    assert.equal((await calls(page, "request_register_code")).length, 0);
    assert.equal((await calls(page, "login")).length, 1);
    await context.close();
  });
});

describe("dialogs", () => {
  for (const language of ["zh-CN", "ar"]) {
    it(`sign-in panel opened by Connect (${language}): focus in the e-mail field, Tab stays inside, Escape closes it, focus back on Connect`, async () => {
      const { page, context } = await session.open({ local: { "quorvelin.languagePreference": language }, answers: GUEST });
      await settle(page, 100);
      await page.focus("#vpn-toggle-btn");
      await page.keyboard.press("Enter");
      await settle(page, 100);
      await page.waitForSelector("#auth-view");
      assert.equal(await focused(page), "auth-email", "the e-mail field takes the focus");
      await page.keyboard.type("mei@example.com");
      assert.equal(await page.inputValue("#auth-email"), "mei@example.com");
      const seen = [];
      for (const key of [...Array(6).fill("Tab"), ...Array(6).fill("Shift+Tab")]) {
        await page.keyboard.press(key);
        seen.push(await focusInside(page, "#auth-view"));
      }
      assert.deepEqual(seen, Array(12).fill(true), "Tab and Shift+Tab go round the panel");
      await shot(page, `keyboard-sign-in-${language}`);
      await page.keyboard.press("Escape");
      await settle(page, 100);
      assert.equal(await page.locator("#auth-view").count(), 0, "Escape closes the panel");
      assert.equal(await focused(page), "vpn-toggle-btn", "the focus is back on Connect");
      await context.close();
    });
  }

  it("device removal: focus moves in, Tab stays inside, Escape closes, focus returns to the button", async () => {
    const { page, context } = await session.open({ answers: signedIn() });
    await settle(page, 100);
    await page.click("#nav-account");
    await settle(page);
    const opener = "button[data-device-id='p8']";
    await page.focus(opener);
    await page.keyboard.press("Enter");
    await settle(page);
    await page.waitForSelector("#disconnect-confirm-modal");
    assert.ok(await focusInside(page, "#disconnect-confirm-modal"), `focus is on ${await focused(page)}`);
    assert.equal(await focused(page), "取消", "the harmless choice is focused first");
    // Round the dialog's controls both ways: the focus never leaves it.
    const seen = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      seen.push([key, await focused(page), await focusInside(page, "#disconnect-confirm-modal")]);
    }
    assert.deepEqual(
      seen.map(([, , inside]) => inside),
      [true, true, true, true, true, true],
      JSON.stringify(seen),
    );
    assert.deepEqual(
      seen.map(([, id]) => id),
      ["device-remove-confirm", "取消", "device-remove-confirm", "取消", "device-remove-confirm", "取消"],
    );
    await shot(page, "keyboard-removal-dialog");
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.locator("#disconnect-confirm-modal").count(), 0, "Escape closes the dialog");
    assert.equal((await calls(page, "remove_device")).length, 0, "and removes nothing");
    assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), opener), true, `focus is on ${await focused(page)}`);
    await context.close();
  });

  it("update dialog from the home banner: opened from the keyboard, Escape closes it unless an update runs", async () => {
    const { page, context } = await session.open({
      answers: signedIn({
        check_update: [{ reply: { ok: true, data: { available: true, latestVersion: "1.0.107" } } }],
        install_update: [{ hold: "install" }],
      }),
    });
    await settle(page, 200);
    await page.focus("#update-alert-banner");
    await page.keyboard.press("Enter");
    await settle(page);
    await page.waitForSelector("#update-modal");
    assert.ok(await focusInside(page, "#update-modal"));
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.locator("#update-modal").count(), 0);
    assert.equal(await focused(page), "update-alert-banner");

    // While the update runs, Escape leaves it open.
    await page.keyboard.press(" ");
    await settle(page);
    await page.click("#update-now-btn");
    await settle(page);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.locator("#update-modal").count(), 1, "an update that runs keeps its dialog");
    assert.ok(await focusInside(page, "#update-modal"), `focus is on ${await focused(page)}`);
    await context.close();
  });

  it("diagnostic window: Escape closes it while the diagnostic runs and after, focus back on its button", async () => {
    const { page, context } = await session.open({ answers: signedIn({ network_diagnostic: [{ hold: "first" }, { hold: "second" }] }) });
    await settle(page, 100);
    await page.click("#nav-settings");
    await settle(page);
    await page.focus("#settings-diagnostic-btn");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.ok(await focusInside(page, "#diagnostic-terminal-modal"));
    assert.equal(await focused(page), "diagnostic-terminal-close", "its Close button takes the focus");
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.locator("#diagnostic-terminal-modal").count(), 0, "it runs: Escape closes it all the same");
    assert.equal(await focused(page), "settings-diagnostic-btn");
    await page.keyboard.press("Enter");
    await settle(page);
    await page.evaluate(() => window.__qv.release("second", { reply: { ok: true, data: { level: "良好", conclusion: "网络良好" } } }));
    await settle(page);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.locator("#diagnostic-terminal-modal").count(), 0);
    assert.equal(await focused(page), "settings-diagnostic-btn");
    await context.close();
  });

  it("the forced update does not close on Escape and keeps the focus", async () => {
    const { page, context } = await session.open({
      answers: { ...GUEST, check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.200" } } }] },
    });
    await settle(page, 200);
    await page.waitForSelector("#forced-update-modal");
    for (const key of ["Escape", "Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      await settle(page);
      assert.equal(await focused(page), "forced-update-button", key);
    }
    assert.equal(await page.locator("#forced-update-modal").count(), 1);
    await context.close();
  });
});
