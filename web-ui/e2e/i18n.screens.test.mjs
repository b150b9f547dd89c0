// The built page in all six languages: home, settings with its language and
// region pages, sign-in and the account screen, with screenshots, and a scan
// of everything visible for Chinese left untranslated and for controls
// without a name (the failure paths are i18n.failures.test.mjs).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, useBrowser } from "./harness.mjs";
import { GUEST, LANGUAGES, SIGNED_IN, signIn, signedInAs, visitScreens } from "./i18n.scan.mjs";

const session = useBrowser();

// Texts the page assembles itself: toasts with values filled in, names the
// page stands in for the service's, a dialog line split around a number, an
// update failure with the back end's message after it.
const NAMELESS = signedInAs(
  { user: { email: "", name: "", guest: false, identId: "u77", planName: "" } },
  {
    app_devices: [
      {
        reply: {
          ok: true,
          data: { limit: 5, devices: [{ id: "cur", name: "Laptop", current: true }, { id: "ab12", name: " ", removable: true }] },
        },
      },
    ],
  },
);
const DEDICATED = signedInAs({
  commerce: {
    dedicatedProducts: [{ id: "p1", name: "Tokyo", type: "exclusive", inStock: false, trafficHuman: "1TB", monthlyPriceCny: "199" }],
    settings: { usdtEnabled: true },
  },
});
const DEDICATED_ORDER = {
  ...DEDICATED,
  create_app_order: [{ reply: { ok: true, data: { id: "o4", amountCny: "199", amountUsdt: "27.5", usdtEnabled: true, usdtTrc20Address: "TXdef" } } }],
};
const DIAGNOSTIC = { ...SIGNED_IN, network_diagnostic: [{ hold: "diagnostic" }] };
// The VPN service rebuilt the machine's resolver file: its standing notice.
const RESOLVER_REBUILT = { ...SIGNED_IN, vpn_status: [{ reply: { ok: true, data: { connected: false, status: "stopped", resolverRebuilt: true } } }] };
const UPDATE_FAILS = {
  ...GUEST,
  check_update: [
    { reply: { ok: true, data: { available: false } } },
    { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
  ],
  install_update: [{ reply: { ok: false, message: "请稍后再试" } }],
};


// [name, answers, steps (a selector to click or a function of the page), marker]
const SCREENS = [
  ["home", GUEST, [], "#vpn-toggle-btn"],
  ["settings", GUEST, ["#nav-settings"], "#settings-view"],
  ["sign-in", GUEST, ["#nav-account"], "#auth-view"],
  ["settings-language", GUEST, ["#nav-settings", "#settings-language-row"], "#settings-language-page"],
  ["settings-region", SIGNED_IN, ["#nav-settings", "#settings-region-row"], "#settings-region-page"],
  ["home-signed-in", SIGNED_IN, [], "#vpn-toggle-btn"],
  ["account", SIGNED_IN, ["#nav-account"], "#account-view"],
  ["welcome-toast", signIn(account()).answers, signIn(account()).steps, "#global-toast-notifier"],
  [
    "trial-pending-toast",
    signIn(account({ commerce: { trialClaim: { requested: true, reason: "领取资格无效" } } })).answers,
    signIn(account()).steps,
    "#global-toast-notifier",
  ],
  ["trial-pending-no-reason-toast", signIn(account({ commerce: { trialClaim: { requested: true } } })).answers, signIn(account()).steps, "#global-toast-notifier"],
  ["account-guest-like", signedInAs({ user: { identId: "gabcd1234" } }), ["#nav-account"], "#account-view"],
  ["account-nameless", NAMELESS, ["#nav-account"], "#account-view"],
  ["device-removal-unnamed", NAMELESS, ["#nav-account", "button[data-device-id='ab12']"], "#disconnect-confirm-modal"],
  ["dedicated-order", DEDICATED, ["#nav-account", ".dedicated-product button"], "#dedicated-order-modal"],
  ["dedicated-order-usdt", DEDICATED_ORDER, ["#nav-account", ".dedicated-product button", "#dedicated-pay-btn"], "#dedicated-order-modal"],
  ["diagnostic-running", DIAGNOSTIC, ["#nav-settings", "#settings-diagnostic-btn"], "#diagnostic-terminal-modal"],
  ["update-dialog", UPDATE_FAILS, ["#nav-settings", "#settings-check-update-btn"], "#update-modal"],
  ["update-failed", UPDATE_FAILS, ["#nav-settings", "#settings-check-update-btn", "#update-now-btn"], "#update-progress-text"],
  // The first status poll brings the notice.
  ["resolver-notice", RESOLVER_REBUILT, [(page) => settle(page, 1200)], "#resolver-notice"],
];

// What the assembled texts read as, so a step that missed its screen (or a
// toast that never came) cannot pass the scan by showing nothing.
const ASSEMBLED = {
  "welcome-toast": { "zh-CN": "欢迎回来！账号 mei@example.com 已登录", en: "Welcome back! mei@example.com is signed in." },
  "trial-pending-toast": {
    "zh-CN": "账号注册成功，但免费体验尚未发放：领取资格无效",
    en: "Account created, but the free trial hasn't been granted yet: Not eligible",
  },
  "trial-pending-no-reason-toast": {
    "zh-CN": "账号注册成功，但免费体验尚未发放：请稍后重新登录",
    ru: "Аккаунт создан, но бесплатный пробный период ещё не предоставлен: Войдите снова позже",
  },
  "account-guest-like": { "zh-CN": "免免费体验账户", en: "FFree trial account", ru: "ППробный аккаунт" },
  "account-nameless": { "zh-CN": "Quorvelin 用户", en: "Quorvelin App plan", tr: "Quorvelin kullanıcısı", vi: "Gói Quorvelin App" },
  "device-removal-unnamed": {
    "zh-CN": "您正在从账号的登录设备中移除未命名设备 AB12。",
    en: "You are removing this device from your account:Unnamed device AB12.",
    ar: "جهاز بلا اسم AB12",
  },
  "dedicated-order": { "zh-CN": "需为你单独开通:付款成功后约 60 分钟内完成", en: "Set up just for you: ready about 60 minutes after payment" },
  "update-dialog": { "zh-CN": "发现新版本 1.0.107，点击确认即可在客户端内更新并重启。", en: "New version 1.0.107. Confirm to update and restart the app." },
  "update-failed": { "zh-CN": "更新失败：请稍后再试", en: "Update failed: Please try again later", vi: "Cập nhật thất bại: Vui lòng thử lại sau" },

};

// One suite per language: each stays well within the time limit of a test.
for (const code of LANGUAGES) {
  describe(`screens in ${code}`, () => {
    it(`home, settings with its pages, sign-in and account in ${code}`, async () => {
      const { seen, shown, unnamed } = await visitScreens(session, SCREENS, code);
      // Every control has a name to be read out, an icon-only one too.
      assert.deepEqual(unnamed, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
      for (const [name, byLanguage] of Object.entries(ASSEMBLED)) {
        if (byLanguage[code]) assert.ok(shown[name].includes(byLanguage[code]), `${name}: ${shown[name]}`);
      }
      if (code === "zh-CN") {
        assert.ok(seen.home.length > 0, "the source language shows Chinese");
        return;
      }
      assert.deepEqual(seen, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
    });
  });
}
