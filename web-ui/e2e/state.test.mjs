// What the page claims must be true: the VPN service gone, a connect that
// fails, the connect toast after the attempt ended, failure toasts, sign-out
// on a shared computer, and a start while the account service is unreachable.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, calls, settle, shotWhenShown, useBrowser } from "./harness.mjs";

const session = useBrowser();

const status = (data) => ({ reply: { ok: true, message: "VPN 状态", data } });
const CONNECTED = status({ connected: true, connecting: false, status: "connected", exitCountryCode: "JP" });
const CONNECTING = status({ connected: false, connecting: true, status: "connecting" });
const UNAVAILABLE = status({ connected: false, connecting: false, status: "unavailable", networkClean: false, error: "VPN 服务已停止" });
const STOPPED = status({ connected: false, connecting: false, status: "stopped", networkClean: true });
const FAILED = status({ connected: false, connecting: false, status: "failed", error: "Authorization canceled." });

// The toast meant to be read (one on its way out is marked as leaving).
const TOAST = "#global-toast-notifier:not([data-leaving])";
const toastText = async (page) => ((await page.locator(TOAST).count()) ? page.textContent(TOAST) : null);
const toastTone = (page) => page.getAttribute(TOAST, "data-tone");
const look = shotWhenShown;
const answer = (page, cmd, list) => page.evaluate(([c, l]) => window.__qv.script(c, l), [cmd, list]);

// The texts as each language shows them.
const SERVICE_STOPPED = {
  "zh-CN": ["VPN 服务已停止，点击连接可重新启动", "VPN 服务已停止，网络保护已断开"],
  en: ["The VPN service stopped. Click Connect to start it again.", "The VPN service stopped. Your connection is no longer protected."],
  ru: ["Служба VPN остановлена. Нажмите «Подключить», чтобы запустить её снова.", "Служба VPN остановлена. Соединение больше не защищено."],
  ar: ["توقفت خدمة VPN. انقر على اتصال لتشغيلها من جديد.", "توقفت خدمة VPN. لم يعد اتصالك محميًا."],
  tr: ["VPN hizmeti durdu. Yeniden başlatmak için Bağlan'a tıklayın.", "VPN hizmeti durdu. Bağlantınız artık korunmuyor."],
  vi: ["Dịch vụ VPN đã dừng. Nhấn Kết nối để khởi động lại.", "Dịch vụ VPN đã dừng. Kết nối của bạn không còn được bảo vệ."],
};

describe("the VPN service stops answering", () => {
  for (const [language, [message, lost]] of Object.entries(SERVICE_STOPPED)) {
    for (const skin of ["light", "cosmic"]) {
      it(`protection is no longer claimed after the first failed status (${language}, ${skin})`, async () => {
        const { page, context } = await session.open({
          local: { "quorvelin.languagePreference": language, "pqs05-skin": skin },
          answers: { ready: [{ reply: { ok: true, app: account() } }], vpn_status: [CONNECTED] },
        });
        await settle(page, 2000);
        assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "connected");

        // The controller found nobody on the daemon's socket.
        await answer(page, "vpn_status", [UNAVAILABLE]);
        await settle(page, 1000);
        assert.equal(await page.getAttribute("#vpn-toggle-btn", "data-phase"), "off", "connect is offered again");
        assert.equal(await page.locator("#vpn-running-timer").count(), 0, "no timer runs on");
        assert.equal((await page.textContent("#vpn-status-message")).trim(), message);
        assert.equal(await toastText(page), lost);
        assert.equal(await toastTone(page), "failure");
        await look(page, `service-stopped-${language}-${skin}`);

        // The service is back (its socket started it again): the usual idle text.
        await answer(page, "vpn_status", [STOPPED]);
        await settle(page, 1000);
        assert.notEqual((await page.textContent("#vpn-status-message")).trim(), message);
        await context.close();
      });
    }
  }

  it("a connect the back end refuses says what failed, not where a log might be", async () => {
    const { page, context } = await session.open({
      answers: {
        ready: [{ reply: { ok: true, app: account() } }],
        toggle_vpn: [{ reject: "VPN 服务暂不可用，请重新连接" }],
      },
    });
    await settle(page, 100);
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal(await toastText(page), "VPN 服务暂不可用，请重新连接");
    assert.equal(await toastTone(page), "failure");
    await look(page, "connect-rejected-zh-CN");
    // A rejection without any text still falls back to the general sentence.
    await settle(page, 2000);
    await answer(page, "toggle_vpn", [{ reject: "" }]);
    await page.click("#vpn-toggle-btn");
    await settle(page);
    assert.equal(await toastText(page), "连接失败，请检查日志");
    await context.close();
  });
});

describe("the connect toast", () => {
  for (const [label, end] of [
    ["goes when the status says connected", CONNECTED],
    ["goes when the attempt ends without a connection", FAILED],
  ]) {
    it(label, async () => {
      const { page, context } = await session.open({
        local: { "quorvelin.languagePreference": "en" },
        answers: {
          ready: [{ reply: { ok: true, app: account() } }],
          toggle_vpn: [{ reply: { ok: true, message: "正在准备 Quorvelin VPN", data: { status: "preparing", connecting: true } } }],
          vpn_status: [STOPPED],
        },
      });
      await settle(page, 1000);
      await answer(page, "vpn_status", [CONNECTING]);
      await page.click("#vpn-toggle-btn");
      await settle(page);
      assert.equal(await toastText(page), "Choosing and verifying a secure exit");
      assert.equal(await toastTone(page), "success");
      await settle(page, 1000);
      assert.equal(await toastText(page), "Choosing and verifying a secure exit", "still choosing");
      await answer(page, "vpn_status", [end]);
      await settle(page, 1000);
      assert.equal(await toastText(page), null, "the toast outlived the attempt");
      await context.close();
    });
  }
});

describe("failure toasts", () => {
  for (const skin of ["light", "cosmic"]) {
    it(`carry the failure mark, successes the shield (${skin})`, async () => {
      const { page, context } = await session.open({
        local: { "quorvelin.languagePreference": "en", "pqs05-skin": skin },
        answers: {
          ready: [{ reply: { ok: true, app: null } }],
          login: [{ reply: { ok: false, message: "登录已过期" } }],
        },
      });
      await settle(page, 100);
      await page.click("#vpn-toggle-btn");
      await settle(page);
      await page.fill("input[type=email]", "mei@example.com");
      await page.fill("input[autocomplete=one-time-code]", "123456");
      await page.press("input[autocomplete=one-time-code]", "Enter");
      await settle(page);
      assert.equal(await toastTone(page), "failure", `a refused sign-in: ${await toastText(page)}`);
      assert.equal(await page.locator(`${TOAST} svg.lucide-circle-alert`).count(), 1);
      await look(page, `toast-failure-${skin}`);
      await answer(page, "login", [{ reply: { ok: true, message: "登录成功", app: account() } }]);
      await page.press("input[autocomplete=one-time-code]", "Enter");
      await settle(page);
      assert.equal(await toastTone(page), "success", `a sign-in: ${await toastText(page)}`);
      await look(page, `toast-success-${skin}`);
      await context.close();
    });
  }
});

describe("sign-out", () => {
  it("leaves nothing of the account for the next person at this computer", async () => {
    const grants = [{ id: "g1", name: "东京专线", status: "active", trafficLimitHuman: "1TB", trafficUsedHuman: "950GB", trafficLeftHuman: "50GB", trafficPercent: 95, expiresAt: "2026-09-01T00:00:00Z" }];
    const { page, context } = await session.open({
      local: { "quorvelin.languagePreference": "en" },
      answers: {
        ready: [{ reply: { ok: true, app: account({ user: { dedicated: grants } }) } }],
        get_client_settings: [{ reply: { ok: true, data: { routeMode: "global", countryPreference: "JP" } } }],
        catalog: [{ reply: { ok: true, data: {} } }],
      },
    });
    await settle(page, 100);
    await page.click("#nav-settings");
    await settle(page);
    assert.equal(await page.getAttribute("#settings-route-mode", "data-active"), "1");
    await page.click("#nav-account");
    await settle(page);
    assert.match(await page.textContent("#account-view"), /950GB/, "the account's dedicated line is shown");
    assert.ok(await page.evaluate(() => localStorage.getItem("quorvelin.accountCache.v1")));
    await page.click("#account-logout-btn");
    await settle(page);
    const shown = await page.textContent("#root");
    assert.doesNotMatch(shown, /950GB|1TB|mei@example\.com/, "the previous account's dedicated line or e-mail stays");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.accountCache.v1")), null);
    await look(page, "signed-out-account-tab-en");
    // Settings show the defaults the back end starts the next session with.
    await page.click("#nav-settings");
    await settle(page);
    assert.equal(await page.getAttribute("#settings-route-mode", "data-active"), "0");
    await context.close();
  });
});

describe("a start while the account service is unreachable", () => {
  for (const language of ["zh-CN", "en", "ar"]) {
    it(`shows the signed-in account as last seen, with the sync warning (${language})`, async () => {
      const SETTINGS = { get_client_settings: [{ reply: { ok: true, data: { lastLoginEmail: "mei@example.com" } } }] };
      const earlier = await session.open({
        local: { "quorvelin.languagePreference": language },
        answers: { ready: [{ reply: { ok: true, app: account() } }], ...SETTINGS },
      });
      await settle(earlier.page, 100);
      const kept = await earlier.page.evaluate(() => ({ ...localStorage }));
      await earlier.context.close();
      // The next start of the application: the same storage, the service gone.
      const { page, context } = await session.open({
        local: kept,
        answers: {
          ready: [{ reply: { ok: false, message: "连接 PQS05 服务失败：timeout" } }],
          app_devices: [{ reply: { ok: false, message: "连接 PQS05 服务失败：timeout" } }],
          ...SETTINGS,
        },
      });
      await settle(page, 100);
      await page.waitForSelector("#sync-failed-banner");
      // [home's message, plan card, no devices (wrong here), the list could not be read]
      const expected = {
        "zh-CN": ["点击连接以保护您的隐私", "当前套餐", "暂无已登录设备", "读取设备列表失败"],
        en: ["to protect your privacy", "Current plan", "No signed-in devices", "Couldn't load the device list"],
        ar: ["لحماية خصوصيتك", "", "لا توجد أجهزة مسجَّل دخولها", "تعذر تحميل قائمة الأجهزة"],
      }[language];
      assert.match(await page.textContent("#vpn-status-message"), new RegExp(expected[0]));
      if (expected[1]) assert.match(await page.textContent("#traffic-usage-card"), new RegExp(expected[1]));
      await look(page, `cached-account-home-${language}`);
      await page.click("#nav-account");
      await settle(page);
      assert.ok(await page.locator("#account-view").count(), "the account tab opens, not the sign-in form");
      assert.match(await page.textContent("#account-view"), /mei@example\.com/);
      // The device list was never read: no count, no claim that there are none.
      const profile = await page.textContent("#account-profile-card");
      assert.doesNotMatch(await page.textContent("#account-devices-heading"), /\(/);
      assert.ok(!profile.includes(expected[2]), profile);
      assert.ok(profile.includes(expected[3]), profile);
      await look(page, `cached-account-tab-${language}`);
      // The service answers again: the warning goes.
      await answer(page, "ready", [{ reply: { ok: true, app: account() } }]);
      await page.click("#sync-failed-banner button");
      await settle(page);
      assert.equal(await page.locator("#sync-failed-banner").count(), 0);
      await context.close();
    });
  }

  it("never shows a remembered account for another e-mail", async () => {
    const { page, context } = await session.open({
      local: {
        "quorvelin.lastLoginEmail": "li@example.com",
        "quorvelin.accountCache.v1": JSON.stringify({ email: "mei@example.com", app: account() }),
      },
      answers: { ready: [{ reply: { ok: false, message: "连接 PQS05 服务失败：timeout" } }] },
    });
    await settle(page, 100);
    await page.waitForSelector("#sync-failed-banner");
    assert.doesNotMatch(await page.textContent("#vpn-status-message"), /点击连接以保护您的隐私/);
    assert.equal((await calls(page, "app_devices")).length, 0, "nobody is signed in");
    await context.close();
  });
});
