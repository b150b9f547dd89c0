// Home view, connect button, sign-in, forced update, route mode, country and
// AI egress, with screenshots at 420 × 792 in both skins.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { account, animationsSettled, calls, pressesAt, settle, shot, shotWhenShown, useBrowser } from "./harness.mjs";

const session = useBrowser();

const signedIn = (over) => ({ ready: [{ reply: { ok: true, app: account(over) } }] });
const status = (data) => ({ reply: { ok: true, data } });
// The words of a text, without the isolation marks around what it quotes.
const words = (text) => text.replace(/[\u2068\u2069]/g, "");

// The forced-update lock in `language` after its button was pressed and the
// install refused with `message` and `data`.
async function lockRefusedWith(language, message, data) {
  const { page, context } = await session.open({
    local: { "quorvelin.languagePreference": language },
    answers: {
      check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } } }],
      install_update: [{ reply: { ok: false, message, data } }],
    },
  });
  await settle(page, 100);
  await page.waitForSelector("#forced-update-modal");
  await page.click("#forced-update-button");
  await settle(page);
  return { page, context };
}

describe("home", () => {
  it("a guest sees the built-in trial offer", async () => {
    const { page, context } = await session.open({});
    await settle(page, 100);
    assert.match(await page.textContent("#traffic-usage-card"), /新人试用套餐/);
    assert.equal(await page.textContent("#expiry-badge"), "注册后生效");
    assert.equal(await page.textContent("#traffic-used-text"), "0MB 已用");
    assert.equal(await page.textContent("#traffic-total-text"), "1000MB 总计");
    assert.equal(await page.textContent("#vpn-status-message"), "新人试用 1000MB / 48 小时 · 登录注册后即可连接");
    // Connecting as a guest opens the sign-in view and sends nothing.
    await page.click("#vpn-toggle-btn");
    await settle(page);
    await page.waitForSelector("#auth-form");
    assert.equal((await calls(page, "toggle_vpn")).length, 0);
    await context.close();
  });

  const GiB = 1024 ** 3;
  const usage = (used) => ({ usage: { usage: { total: used * GiB }, limit: { bytes: 100 * GiB }, reset: { daysRemaining: 10 } } });
  const planCases = [
    { name: "80% is amber", user: usage(80), bar: "warning", banner: null, badge: "至 2026-12-31" },
    { name: "100% is red with the access banner", user: usage(100), bar: "exhausted", banner: "本月流量已用完", used: "已用尽" },
    { name: "later today", user: { ...usage(1), expiresAt: "2026-06-15" }, bar: "normal", badge: "今日到期" },
    { name: "impossible date counts as none", user: { ...usage(1), expiresAt: "2026-02-30" }, badge: "长期有效" },
    { name: "expired", user: { ...usage(1), expiresAt: "2026-06-01" }, bar: "expired", banner: "您的服务套餐已过期", badge: "已到期" },
  ];
  for (const c of planCases) {
    it(`signed-in plan: ${c.name}`, async () => {
      const { page, context } = await session.open({ answers: signedIn({ user: c.user }) });
      await settle(page, 100);
      if (c.bar) assert.equal(await page.getAttribute("#traffic-usage-bar", "data-state"), c.bar);
      if (c.badge) assert.equal(await page.textContent("#expiry-badge"), c.badge);
      if (c.used) assert.equal(await page.textContent("#traffic-used-text"), c.used);
      if (c.banner) assert.match(await page.textContent("#access-guide-banner"), new RegExp(c.banner));
      else assert.equal(await page.locator("#access-guide-banner").count(), 0);
      await context.close();
    });
  }

  it("connect shows 连接中 for at least 1.5 s, sends the chosen line, and a click while connecting cancels", async () => {
    const { page, context } = await session.open({
      answers: { ...signedIn(), vpn_status: [status({ connected: false })] },
    });
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page, 200);
    const [toggle] = await calls(page, "toggle_vpn");
    assert.deepEqual(toggle.args, { connected: true, line_id: "jp-1", lineId: "jp-1" });
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connecting");
    await shot(page, "home-connecting-light");
    await settle(page, 1000);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connecting", "still connecting at 1.2 s");
    // Cancel while connecting: a disconnect goes out at once.
    await page.click("#vpn-toggle-btn");
    await settle(page);
    const sent = await calls(page, "toggle_vpn");
    assert.equal(sent.length, 2);
    assert.equal(sent[1].args.connected, false);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    await context.close();
  });

  // A double click on the connect button is one click: its second press, within
  // the desktop's double-click interval (400 ms unless the shell states one),
  // neither cancels the connect nor sends anything; a later press cancels.
  // [name, the shell's facts, ms from the first press to the second, the second cancels]
  const pressCases = [
    ["two presses 90 ms apart connect", undefined, 90, false],
    ["a press after 400 ms cancels", undefined, 450, true],
    ["the desktop's longer interval holds a press at 500 ms", { doubleClickMs: 650 }, 500, false],
    ["a press after the desktop's interval cancels", { doubleClickMs: 650 }, 700, true],
  ];
  for (const [name, desktop, gap, cancels] of pressCases) {
    it(`double click: ${name}`, async () => {
      const { page, context } = await session.open({
        desktop,
        answers: { ...signedIn(), vpn_status: [status({ connected: false })] },
      });
      await settle(page, 100);
      await page.click("#vpn-toggle-btn");
      await settle(page, gap);
      await page.click("#vpn-toggle-btn");
      await settle(page);
      const sent = (await calls(page, "toggle_vpn")).map((c) => c.args.connected);
      assert.deepEqual(sent, cancels ? [true, false] : [true]);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), cancels ? "off" : "connecting");
      if (!cancels) {
        await page.evaluate(() => window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: true, exitCountryCode: "JP" } } }]));
        await settle(page, 1600);
        assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
        assert.equal((await calls(page, "toggle_vpn")).length, 1);
      }
      await context.close();
    });
  }

  // The presses of a double, triple or quadruple click on the connect button
  // are one click however late the page handles them: the page is busy after
  // every click (as when it starts a connect on a loaded machine) and handles
  // each later press 700 ms or more after the one before, while the desktop
  // made them 250–440 ms apart (a hesitant third press 440 ms after the
  // second, still counted in the triple click). The desktop counts no further
  // than three: a steady fourth press comes as a press of its own, 250 ms
  // after the third by its own time stamp and 700 ms by the page's clock when
  // handled, so only its time stamp keeps it in the click. The page keeps its
  // own clock here; the presses carry the desktop's time stamps and counts.
  // [name, connected before, each press: [when it was made, the desktop's count]]
  const busyCases = [
    ["a double click from disconnected connects", false, [[0, 1], [300, 2]]],
    ["a triple click from disconnected connects", false, [[0, 1], [300, 2], [600, 3]]],
    ["a hesitant triple click from disconnected connects", false, [[0, 1], [300, 2], [740, 3]]],
    ["a steady quadruple click from disconnected connects", false, [[0, 1], [250, 2], [500, 3], [750, 1]]],
    ["a double click from connected disconnects", true, [[0, 1], [300, 2]]],
    ["a triple click from connected disconnects", true, [[0, 1], [300, 2], [600, 3]]],
    ["a steady quadruple click from connected disconnects", true, [[0, 1], [250, 2], [500, 3], [750, 1]]],
  ];
  for (const [name, connected, presses] of busyCases) {
    const times = presses.map(([at]) => at);
    it(`on a busy page, ${name} and nothing more`, async () => {
      const { page, context } = await session.open(
        {
          answers: {
            ...signedIn({ user: { expiresAt: "2099-12-31" } }),
            vpn_status: [status({ connected, exitCountryCode: connected ? "JP" : "" })],
            // A connect stays in flight until the test lets it end; a
            // disconnect ends at once, as the service's does.
            toggle_vpn: [connected ? { reply: { ok: true, message: "已断开" } } : { hold: "connect" }],
          },
        },
        { realClock: true },
      );
      const phase = () => page.getAttribute("#vpn-toggle-btn", "data-phase");
      const phaseIs = (wanted) => page.waitForFunction((w) => document.querySelector("#vpn-toggle-btn")?.dataset.phase === w, wanted);
      await phaseIs(connected ? "connected" : "off");
      await page.evaluate(() =>
        window.addEventListener("click", () => {
          const until = performance.now() + 700;
          while (performance.now() < until);
        }),
      );
      const box = await page.locator("#vpn-toggle-btn").boundingBox();
      await pressesAt(page, [box.x + box.width / 2, box.y + box.height / 2], presses.map(([at, count]) => ({ at, count })));
      const sent = async () => (await calls(page, "toggle_vpn")).map((c) => c.args.connected);
      assert.deepEqual(await sent(), [!connected], "a later press of the click acted");
      // The service's status then says what the click did, as a real one's
      // would; one that kept saying "connected" after the disconnect would
      // rightly be shown connected again by the next poll.
      if (connected) {
        await page.evaluate(() => window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: false } } }]));
        await phaseIs("off");
      } else {
        assert.equal(await phase(), "connecting", "a later press cancelled the connect");
        await page.evaluate(() => {
          window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: true, exitCountryCode: "JP" } } }]);
          window.__qv.release("connect", { reply: { ok: true } });
        });
        await phaseIs("connected");
      }
      assert.deepEqual(await sent(), [!connected]);
      await animationsSettled(page);
      await shot(page, `home-busy-${times.length}-presses-${times.join("-")}ms-${connected ? "disconnected" : "connected"}`);
      await context.close();
    });
  }

  it("the status poll reporting connected ends 连接中 early; the timer counts; screenshots", async () => {
    for (const skin of ["light", "cosmic"]) {
      const { page, context } = await session.open({
        local: { "pqs05-skin": skin },
        answers: {
          ...signedIn(),
          vpn_status: [status({ connected: false })],
        },
      });
      await settle(page, 100);
      await shot(page, `home-disconnected-${skin}`);
      await page.evaluate(() =>
        window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 0, uploadBytes: 0 } } } }]),
      );
      await page.click("#vpn-toggle-btn");
      await settle(page, 1000);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
      await page.evaluate(() =>
        window.__qv.script("vpn_status", [
          { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 5 * 1024 * 1024, uploadBytes: 300 * 1024 } } } },
        ]),
      );
      await settle(page, 3000);
      assert.match(await page.textContent("#vpn-running-timer"), /00:00:0[23]/);
      await settle(page, 300);
      await shot(page, `home-connected-${skin}`);
      if (skin === "cosmic") {
        // Connecting screenshot in the dark skin.
        await page.evaluate(() => window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connecting: true } } }]));
        await settle(page, 1000);
        await shot(page, "home-connecting-cosmic");
      }
      await context.close();
    }
  });

  // The service rebuilt the system's resolver file (lost while the tunnel was
  // up): names may not resolve until the user reconnects. The window says so
  // in a notice that stays, on every screen, until the user puts it away or
  // connects again; the disconnect says so instead of its usual words. A
  // daemon started after a crash says so through the status poll alone. The
  // service keeps saying so until the next connect: a notice put away stays
  // away meanwhile.
  const RESOLVER = {
    en: "Your network's DNS settings were lost and have been reset. If websites don't load, reconnect to your network.",
    ar: "فُقدت إعدادات DNS لشبكتك وأُعيد ضبطها. إذا لم تُفتح المواقع، فأعد الاتصال بشبكتك.",
    "zh-CN": "网络的 DNS 设置已丢失，现已重置。如果网站无法打开，请重新连接网络。",
  };
  const DISMISS = { en: "Dismiss notice", ar: "إغلاق التنبيه", "zh-CN": "关闭提示" };
  const notice = (page) => page.evaluate(() => document.querySelector("#resolver-notice")?.textContent ?? null);
  const rebuiltStop = { connected: false, connecting: false, status: "stopped", resolverRebuilt: true };
  for (const language of ["en", "ar"]) {
    it(`a disconnect that rebuilt the resolver leaves a notice until it is put away (${language})`, async () => {
      const { page, context } = await session.open({
        local: { "quorvelin.languagePreference": language },
        answers: {
          ...signedIn(),
          vpn_status: [status({ connected: true, exitCountryCode: "JP" })],
          toggle_vpn: [{ reply: { ok: true, message: "已断开网络保护", data: rebuiltStop } }],
        },
      });
      await settle(page, 1200);
      assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");
      await page.evaluate((data) => window.__qv.script("vpn_status", [{ reply: { ok: true, data } }]), rebuiltStop);
      await page.click("#vpn-toggle-btn");
      await settle(page, 300);
      assert.equal(await notice(page), RESOLVER[language]);
      assert.equal(await page.$("#global-toast-notifier"), null, "the disconnect's usual words beside the notice");
      await shotWhenShown(page, `home-resolver-rebuilt-${language}`);
      // Long after a toast would have gone, on another screen, it still stands.
      await settle(page, 20_000);
      await page.click("#nav-settings");
      await settle(page);
      assert.equal(await notice(page), RESOLVER[language], "the notice went by itself");
      // Put away by its own button, named in the window's language, it stays
      // away while the service still says so.
      assert.equal(await page.getAttribute("#resolver-notice-dismiss", "aria-label"), DISMISS[language]);
      await page.click("#resolver-notice-dismiss");
      await settle(page, 3000);
      assert.equal(await notice(page), null);
      await context.close();
    });
  }

  it("a status poll after a crash that rebuilt the resolver leaves a notice until the next connect", async () => {
    const { page, context } = await session.open({
      answers: {
        ...signedIn(),
        vpn_status: [status(rebuiltStop)],
        toggle_vpn: [{ reply: { ok: true, message: "正在准备 Quorvelin VPN", data: { status: "preparing", connecting: true } } }],
      },
    });
    await settle(page, 1200);
    assert.equal(await notice(page), RESOLVER["zh-CN"]);
    await settle(page, 20_000);
    assert.equal(await notice(page), RESOLVER["zh-CN"], "the notice went by itself");
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal(await notice(page), null, "the connect left the notice");
    // A poll sent before the connect reached the service still says so.
    await settle(page, 1000);
    assert.equal(await notice(page), null, "a late poll brought the notice back");
    // Once the service stopped saying so, a new rebuild is told anew.
    await page.evaluate((data) => window.__qv.script("vpn_status", [{ reply: { ok: true, data } }]), { connected: true });
    await settle(page, 1000);
    await page.evaluate((data) => window.__qv.script("vpn_status", [{ reply: { ok: true, data } }]), rebuiltStop);
    await settle(page, 1000);
    assert.equal(await notice(page), RESOLVER["zh-CN"]);
    await context.close();
  });

  it("a refused connect returns to off and shows the message; access disabled stops locally", async () => {
    const { page, context } = await session.open({
      answers: { ...signedIn(), toggle_vpn: [{ reply: { ok: false, message: "线路握手失败" } }] },
    });
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page, 1600);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    assert.equal(await page.textContent("#global-toast-notifier"), "线路握手失败");
    await context.close();

    const second = await session.open({
      answers: signedIn({ access: { enabled: false, disabledReason: "流量已用完" }, connection: { lines: [{ id: "x", pingMs: 1 }] } }),
    });
    await settle(second.page, 100);
    await second.page.click("#vpn-toggle-btn");
    await settle(second.page);
    assert.equal(await second.page.textContent("#global-toast-notifier"), "流量已用完");
    assert.equal((await calls(second.page, "toggle_vpn")).length, 0);
    await second.context.close();
  });

  it("an expired plan refuses to connect locally with the renewal text", async () => {
    const { page, context } = await session.open({ answers: signedIn({ user: { expiresAt: "2026-06-01" } }) });
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal(await page.textContent("#global-toast-notifier"), "套餐已到期，请先订阅后再连接");
    assert.equal((await calls(page, "toggle_vpn")).length, 0);
    await settle(page, 1500);
    assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off");
    await context.close();
  });

  it("no lines: a connect names the waiting line; access disabled without lines disconnects once per reason", async () => {
    const { page, context } = await session.open({ answers: signedIn({ connection: { lines: [] } }) });
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal((await calls(page, "toggle_vpn"))[0].args.lineId, "waiting-config");
    await context.close();

    const blocked = await session.open({
      answers: {
        ...signedIn({ access: { enabled: false, disabledReason: "" }, connection: { lines: [] } }),
        refresh: [{ reply: { ok: true, app: account({ access: { enabled: false }, connection: { lines: [] } }) } }],
      },
    });
    await settle(blocked.page, 100);
    assert.equal(await blocked.page.textContent("#global-toast-notifier"), "订阅到期或流量不足，请续费后再连接");
    await settle(blocked.page, 30_000);
    const offs = (await calls(blocked.page, "toggle_vpn")).filter((c) => c.args.connected === false);
    assert.equal(offs.length, 2, "each payload sends a disconnect");
    await blocked.context.close();
  });
});

describe("sign-in", () => {
  it("validates, counts down 60 s after sending, and shows the device-limit panel", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.lastLoginEmail": "old@example.com", "quorvelin.hasAuthenticatedAccount.v1": "true" },
      answers: {
        ready: [{ reply: { ok: true, app: { user: { guest: true } } } }],
        request_register_code: [{ reply: { ok: true, data: { debugCode: "123456" } } }],
        login: [
          { reply: { ok: false, message: "登录设备已达上限", data: { deviceLimitExceeded: true, limit: 3, used: 3, deviceLimitRetryToken: "tok-1" } } },
          { reply: { ok: false, data: { deviceLimitExceeded: true, limit: 3, used: 4 } } },
          { reply: { ok: true, app: account() } },
        ],
      },
    });
    await settle(page, 100);
    await page.click("#nav-account");
    await settle(page);
    assert.equal(await page.inputValue("#auth-email"), "old@example.com");
    await page.fill("#auth-email", "bad");
    await page.click("#auth-send-code-btn");
    await settle(page);
    assert.equal(await page.textContent("#global-toast-notifier"), "请输入有效的邮箱账号");
    await page.fill("#auth-email", " mei@example.com ");
    await page.click("#auth-send-code-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "request_register_code"))[0].args, { payload: { email: "mei@example.com" } });
    // Release builds never show a code the service returned.
    assert.equal(await page.textContent("#global-toast-notifier"), "验证码已发送至 mei@example.com");
    assert.equal(await page.textContent("#auth-send-code-btn"), "60s 后重发");
    assert.ok(await page.isDisabled("#auth-send-code-btn"));
    await settle(page, 59_000);
    assert.equal(await page.textContent("#auth-send-code-btn"), "1s 后重发");
    await settle(page, 1000);
    assert.equal(await page.textContent("#auth-send-code-btn"), "发送验证码");
    await page.fill("#auth-code", "12a34");
    assert.equal(await page.inputValue("#auth-code"), "1234");
    await page.click("#auth-submit-btn");
    await settle(page);
    assert.equal(await page.textContent("#global-toast-notifier"), "请输入邮件中的 6 位验证码");
    await page.fill("#auth-code", "123456");
    await page.press("#auth-code", "Enter");
    await settle(page);
    assert.match(await page.textContent("#device-limit-panel"), /登录设备已达上限 \(3\/3\)/);
    await shot(page, "signin-device-limit-light");
    await page.click("#device-limit-retry-btn");
    await settle(page);
    const logins = await calls(page, "login");
    assert.deepEqual(logins[1].args, { payload: { email: "mei@example.com", code: "", deviceLimitRetryToken: "tok-1" } });
    assert.match(await page.textContent("#device-limit-panel"), /\(4\/3\)/);
    await page.click("#device-limit-retry-btn");
    await settle(page);
    assert.equal(await page.locator("#auth-form").count(), 0, "signed in: back to the previous tab");
    assert.equal(await page.textContent("#global-toast-notifier"), "欢迎回来！账号 mei@example.com 已登录");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.lastLoginEmail")), "mei@example.com");
    await context.close();
  });

  it("screenshots of the sign-in view in both skins", async () => {
    for (const skin of ["light", "cosmic"]) {
      const { page, context } = await session.open({ local: { "pqs05-skin": skin } });
      await settle(page, 100);
      await page.click("#nav-account");
      await settle(page, 500);
      await shot(page, `signin-${skin}`);
      await context.close();
    }
  });

  it("a legacy TrelVox e-mail is discarded, another legacy e-mail prefills", async () => {
    const cases = [
      ["someone@TrelVox.com", "", null],
      ["mei@example.com", "mei@example.com", "mei@example.com"],
    ];
    for (const [legacy, shown, kept] of cases) {
      const { page, context } = await session.open({
        local: { "halvo.lastLoginEmail": legacy, "quorvelin.hasAuthenticatedAccount.v1": "true" },
        answers: { ready: [{ reply: { ok: true, app: { user: { guest: true } } } }] },
      });
      await settle(page, 100);
      await page.click("#nav-account");
      await settle(page);
      assert.equal(await page.inputValue("#auth-email"), shown);
      assert.equal(await page.evaluate(() => localStorage.getItem("halvo.lastLoginEmail")), kept);
      await context.close();
    }
  });
});

describe("forced update", () => {
  it("a stored requirement locks at once; focus stays on its button; a newer current version clears it", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.forceUpdateRequirement": JSON.stringify({ latestVersion: "1.0.107" }) },
      answers: {
        get_client_settings: [{ hold: "settings" }],
        check_update: [{ hold: "check" }],
        install_update: [{ reject: "network down" }],
      },
    });
    await settle(page, 100);
    await page.waitForSelector("#forced-update-modal[data-force-update-lock='true']");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "forced-update-button");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "forced-update-button");
    await page.mouse.click(200, 700);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "forced-update-button");
    assert.equal((await calls(page, "catalog")).length, 0, "the guest catalog waits");
    await page.click("#forced-update-button");
    await settle(page);
    assert.equal(await page.textContent("#forced-update-status"), "无法启动更新，请检查网络后重试。");
    assert.equal(await page.textContent("#forced-update-button"), "重新下载并安装");
    await shot(page, "forced-update-light");
    await page.evaluate(() => window.__qv.release("settings", { reply: { ok: true, data: { currentVersion: "1.0.107 (207)" } } }));
    await settle(page);
    assert.equal(await page.locator("#forced-update-modal").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.forceUpdateRequirement")), null);
    await context.close();
  });

  it("a check answer with a forced update stores it; one without removes it", async () => {
    const { page, context } = await session.open({
      answers: { check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "2.0.0" } } }, { reply: { ok: true, data: { available: false } } }] },
    });
    await settle(page, 100);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.forceUpdateRequirement")), '{"latestVersion":"2.0.0"}');
    assert.equal(await page.locator("#forced-update-modal").count(), 1);
    await settle(page, 15 * 60_000);
    assert.equal((await calls(page, "check_update")).length, 2);
    assert.equal(await page.locator("#forced-update-modal").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.forceUpdateRequirement")), null);
    await context.close();
  });
});

// Each of these walks all six languages: one group for the lock's button,
// one for its refusals, so a group's run stays short on a loaded machine.
describe("the forced update's button in every language", () => {
  // After a failed download the lock's button says what pressing it does: it
  // downloads and installs the update again (it opens nothing), in the
  // window's language, while the ordinary update dialog keeps "Update now".
  const AGAIN = {
    "zh-CN": "重新下载并安装",
    en: "Download and install again",
    ru: "Скачать и установить снова",
    ar: "إعادة التنزيل والتثبيت",
    tr: "Yeniden indir ve yükle",
    vi: "Tải xuống và cài đặt lại",
  };
  it("after a failed download the lock's button says it downloads and installs again, in every language", async () => {
    for (const [language, again] of Object.entries(AGAIN)) {
      const { page, context } = await session.open({
        local: { "quorvelin.languagePreference": language },
        answers: {
          check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } } }],
          install_update: [{ reply: { ok: false, message: "更新包下载失败：HTTP 404 Not Found" } }],
        },
      });
      await settle(page, 100);
      await page.waitForSelector("#forced-update-modal");
      await page.click("#forced-update-button");
      await settle(page);
      assert.equal(await page.textContent("#forced-update-button"), again, language);
      if (language === "en" || language === "ar") await shotWhenShown(page, `forced-update-failed-${language}`);
      // And so it does.
      await page.click("#forced-update-button");
      await settle(page);
      assert.equal((await calls(page, "install_update")).length, 2, language);
      await context.close();
    }
  });

  // While it works the lock's button says what it does: it downloads and
  // installs here, it opens nothing.
  const WORKING = {
    "zh-CN": "正在下载并安装…",
    en: "Downloading and installing…",
    ru: "Скачивание и установка…",
    ar: "جارٍ التنزيل والتثبيت…",
    tr: "İndiriliyor ve yükleniyor…",
    vi: "Đang tải xuống và cài đặt…",
  };
  it("while the lock downloads and installs, its button says so, in every language", async () => {
    for (const [language, working] of Object.entries(WORKING)) {
      const { page, context } = await session.open({
        local: { "quorvelin.languagePreference": language },
        answers: {
          check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } } }],
          install_update: [{ hold: "install" }],
        },
      });
      await settle(page, 100);
      await page.waitForSelector("#forced-update-modal");
      await page.click("#forced-update-button");
      await settle(page);
      assert.equal(await page.textContent("#forced-update-button"), working, language);
      if (language === "en" || language === "ar") await shotWhenShown(page, `forced-update-working-${language}`);
      await context.close();
    }
  });
});

describe("the forced update's refusals in every language", () => {
  // Refused because of where the application lives (its file system cannot
  // exchange two folders in one step): pressing again could only be refused
  // again, so the lock offers no button and says what the user can do.
  const WHERE = {
    "zh-CN": ["你可以：把 Quorvelin 重新安装到本机自身磁盘上的文件夹并在那里更新，或请管理员为你更新。", "应用目录所在的文件系统（nfs4）"],
    en: ["What you can do: reinstall Quorvelin in a folder on this computer's own disk and update it there, or ask your administrator to update it.", "(nfs4)"],
    ru: ["Что можно сделать: переустановите Quorvelin в папку на собственном диске этого компьютера и обновите его там или попросите администратора обновить его.", "(nfs4)"],
    ar: ["ما يمكنك فعله: أعد تثبيت Quorvelin في مجلد على القرص الخاص بهذا الحاسوب وحدّثه هناك، أو اطلب من المسؤول تحديثه.", "(nfs4)"],
    tr: ["Yapabilecekleriniz: Quorvelin'i bu bilgisayarın kendi diskindeki bir klasöre yeniden kurup orada güncelleyin ya da yöneticinizden güncellemesini isteyin.", "(nfs4)"],
    vi: ["Bạn có thể: cài lại Quorvelin vào một thư mục trên ổ đĩa của chính máy này rồi cập nhật ở đó, hoặc nhờ quản trị viên cập nhật.", "(nfs4)"],
  };
  it("an install refused because of where the application lives says what to do and offers no retry, in every language", async () => {
    for (const [language, [advice, named]] of Object.entries(WHERE)) {
      const { page, context } = await lockRefusedWith(language, "启动更新安装失败：应用目录所在的文件系统（nfs4）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变", { code: "update_refused_where_installed", reason: "cannot_swap" });
      assert.ok(words(await page.textContent("#forced-update-status")).includes(named), `${language}: the file system is named`);
      assert.equal(words((await page.textContent("#forced-update-advice")) ?? ""), advice, language);
      assert.equal(await page.locator("#forced-update-button").count(), 0, `${language}: a button that can only fail again`);
      // Still locked: the focus stays in the lock, nothing outside takes a press.
      await page.keyboard.press("Tab");
      await page.mouse.click(200, 700);
      assert.equal(await page.evaluate(() => document.getElementById("forced-update-modal")?.contains(document.activeElement)), true, language);
      assert.equal((await calls(page, "install_update")).length, 1, language);
      if (language === "en" || language === "ar") await shotWhenShown(page, `forced-update-refused-where-installed-${language}`);
      await context.close();
    }
  });

  // An update that did not go in once the application had exited for it is
  // told at the next start: the start's settings carry the sentence (once),
  // the page shows it as a failure in the window's language, and the forced
  // update's lock shows it in its own status line.
  const NOT_INSTALLED = "更新至 1.0.107 未能安装：应用目录无法被替换，已安装的版本保持不变";
  const TOLD = {
    "zh-CN": NOT_INSTALLED,
    en: "The update to 1.0.107 was not installed: the app's folder could not be replaced. The installed version stays as it is.",
    ru: "Обновление до 1.0.107 не установлено: не удалось заменить папку приложения. Установленная версия остаётся прежней.",
    ar: "لم يُثبَّت التحديث إلى 1.0.107: تعذر استبدال مجلد التطبيق. يبقى الإصدار المثبّت كما هو.",
    tr: "1.0.107 sürümüne güncelleme kurulmadı: uygulama klasörü değiştirilemedi. Kurulu sürüm olduğu gibi kalıyor.",
    vi: "Bản cập nhật lên 1.0.107 chưa được cài: không thể thay thế thư mục ứng dụng. Phiên bản đã cài vẫn giữ nguyên.",
  };
  it("an update that did not go in is told at the next start, in every language, also under the lock", async () => {
    for (const [language, told] of Object.entries(TOLD)) {
      for (const forced of [false, true]) {
        const { page, context } = await session.open({
          local: { "quorvelin.languagePreference": language },
          answers: {
            get_client_settings: [{ reply: { ok: true, data: { currentVersion: "1.0.106", updateNotInstalled: NOT_INSTALLED } } }],
            check_update: [
              {
                reply: {
                  ok: true,
                  data: forced ? { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } : { available: false },
                },
              },
            ],
          },
        });
        await settle(page, 100);
        const where = forced ? "#forced-update-status" : "#global-toast-notifier";
        assert.equal(await page.locator(where).count(), 1, `${language}${forced ? ", locked" : ""}: it is shown`);
        assert.equal(words(await page.textContent(where)), told, language);
        if (!forced) assert.equal(await page.getAttribute(where, "data-tone"), "failure", language);
        else assert.equal(await page.locator("#global-toast-notifier").count(), 0, `${language}: nothing unreadable beneath the lock`);
        if (["zh-CN", "en", "ar"].includes(language)) await shotWhenShown(page, `update-not-installed${forced ? "-locked" : ""}-${language}`);
        await context.close();
      }
    }
  });

  // Refused because the user cannot write the application's folder (a copy an
  // administrator put there): the lock says why without an instruction, and
  // gives below the one thing that fits, no package manager and no other disk.
  const NOT_WRITABLE = {
    "zh-CN": [
      "你无法写入当前应用所在的文件夹，更新无法安装在这里，已安装的版本保持不变",
      "你可以：请管理员为你更新 Quorvelin，或把它重新安装到你自己可以写入的文件夹（例如你的主文件夹）并在那里更新。",
    ],
    en: [
      "You can't write to the app's folder, so the update can't be installed here. The installed version stays as it is.",
      "What you can do: ask your administrator to update Quorvelin, or reinstall it in a folder you can write to (such as your home folder) and update it there.",
    ],
    ru: [
      "У вас нет прав на запись в папку приложения, поэтому обновление нельзя установить здесь. Установленная версия остаётся прежней.",
      "Что можно сделать: попросите администратора обновить Quorvelin или переустановите его в папку, в которую вы можете записывать (например, в домашнюю папку), и обновите его там.",
    ],
    ar: [
      "لا يمكنك الكتابة في مجلد التطبيق، لذا لا يمكن تثبيت التحديث هنا. يبقى الإصدار المثبّت كما هو.",
      "ما يمكنك فعله: اطلب من المسؤول تحديث Quorvelin، أو أعد تثبيته في مجلد يمكنك الكتابة فيه (مثل مجلدك الرئيسي) وحدّثه هناك.",
    ],
    tr: [
      "Uygulamanın klasörüne yazamıyorsunuz; bu yüzden güncelleme buraya kurulamıyor. Kurulu sürüm olduğu gibi kalıyor.",
      "Yapabilecekleriniz: Quorvelin'i güncellemesini yöneticinizden isteyin ya da onu yazabildiğiniz bir klasöre (örneğin ev klasörünüze) yeniden kurup orada güncelleyin.",
    ],
    vi: [
      "Bạn không có quyền ghi vào thư mục của ứng dụng, nên không thể cài bản cập nhật tại đây. Phiên bản đã cài vẫn giữ nguyên.",
      "Bạn có thể: nhờ quản trị viên cập nhật Quorvelin, hoặc cài lại nó vào một thư mục mà bạn có quyền ghi (chẳng hạn thư mục chính của bạn) rồi cập nhật ở đó.",
    ],
  };
  it("an install refused because the user cannot write the application's folder gives the one instruction that fits, in every language", async () => {
    for (const [language, [why, advice]] of Object.entries(NOT_WRITABLE)) {
      const { page, context } = await lockRefusedWith(language, "你无法写入当前应用所在的文件夹，更新无法安装在这里，已安装的版本保持不变", { code: "update_refused_where_installed", reason: "not_writable" });
      assert.equal(words(await page.textContent("#forced-update-status")), why, language);
      assert.equal(words((await page.textContent("#forced-update-advice")) ?? ""), advice, language);
      assert.equal(await page.locator("#forced-update-button").count(), 0, `${language}: a button that can only fail again`);
      await shotWhenShown(page, `forced-update-refused-not-writable-${language}`);
      await context.close();
    }
  });
});

// Refused because of where the application lives, for each reason a folder
// on this computer's own disk may have: the lock says why and gives the one
// instruction that fits it, in every language (the table's row for it); a
// reason the page does not know gets what fits any such refusal.
describe("an update refused where the application lives", () => {
  const TABLE = JSON.parse(readFileSync(new URL("../src/i18n/translations.json", import.meta.url), "utf8"));
  const COLUMNS = ["zh-CN", "en", "ru", "ar", "tr", "vi"];
  const inLanguage = (source, language) => {
    const row = [...TABLE.general, ...TABLE.further, ...TABLE.pageTexts, ...TABLE.messages].findLast((r) => r[0] === source);
    assert.ok(row, `no row for ${source}`);
    return row[COLUMNS.indexOf(language)];
  };
  // [reason, the back end's sentence, the instruction that fits]
  const REASONS = [
    ["own_mount", "应用目录是单独挂载的文件系统，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "你可以：把 Quorvelin 重新安装到一个普通文件夹（不是单独挂载的位置，例如你的主文件夹中的文件夹）并在那里更新，或请管理员为你更新。"],
    ["overlay_lower_layer", "应用目录位于 overlay 文件系统的下层，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "你可以：把 Quorvelin 重新安装到一个新建的文件夹（不是系统映像自带的文件夹）并在那里更新，或请管理员为你更新。"],
    ["fixed_folder", "应用目录或其所在的目录被设为不可更改，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "你可以：请管理员取消应用目录及其所在目录的不可更改（或只能追加）设置后再更新，或把 Quorvelin 重新安装到其他文件夹并在那里更新。"],
    ["a_reason_the_page_does_not_know", "应用目录是单独挂载的文件系统，无法整体替换，更新无法安装在这里，已安装的版本保持不变", "你可以：请管理员为你更新 Quorvelin，或把它重新安装到其他文件夹并在那里更新。"],
  ];
  for (const [reason, message, advice] of REASONS) {
    it(`${reason}: the instruction that fits, in every language`, async () => {
      for (const language of COLUMNS) {
        const { page, context } = await lockRefusedWith(language, message, { code: "update_refused_where_installed", reason });
        assert.equal(words(await page.textContent("#forced-update-status")), language === "zh-CN" ? message : inLanguage(message, language), language);
        const wanted = language === "zh-CN" ? advice : inLanguage(advice, language);
        assert.equal(words((await page.textContent("#forced-update-advice")) ?? ""), wanted, language);
        assert.equal(await page.locator("#forced-update-button").count(), 0, `${language}: a button that can only fail again`);
        await shotWhenShown(page, `forced-update-refused-${reason}-${language}`);
        await context.close();
      }
    });
  }
});
