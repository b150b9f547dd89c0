// The built page in all six languages: home, settings with its language and
// region pages, sign-in and the account screen, the failure paths and the
// dialogs that show the back end's and the service's messages, with
// screenshots, and a scan of everything visible for Chinese left untranslated.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, shot, useBrowser } from "./harness.mjs";

const LANGUAGES = ["zh-CN", "en", "ru", "ar", "tr", "vi"];
// The language page names each language in its own script.
const ALLOWED = ["简体中文"];
const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;

const session = useBrowser();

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

// Each screen on a fresh page, reached the way a guest reaches it.
const GUEST = { ready: [{ reply: { ok: true, app: null } }] };
const SIGNED_IN = { ready: [{ reply: { ok: true, app: account() } }] };
const signedInAs = (over, more = {}) => ({ ready: [{ reply: { ok: true, app: account(over) } }], ...more });

// Signing in from the guest's home; the toast that follows is on screen.
const signIn = (app) => ({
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
const UPDATE_FAILS = {
  ...GUEST,
  check_update: [
    { reply: { ok: true, data: { available: false } } },
    { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
  ],
  install_update: [{ reply: { ok: false, message: "请稍后再试" } }],
};

// Failure paths: the account service's refusals as they come, the back end's
// messages built around a value, and the dialogs that show them.
const refusedSignIn = (message) => ({ ...GUEST, login: [{ reply: { ok: false, message } }] });
const FORCED_UPDATE_FAILS = {
  check_update: [{ reply: { ok: true, data: { available: true, forceUpdate: true, latestVersion: "1.0.107", currentVersion: "1.0.106" } } }],
  install_update: [{ reply: { ok: false, message: "更新包下载失败：HTTP 404 Not Found" } }],
};
const UPDATE_DOWNLOAD_FAILS = { ...UPDATE_FAILS, install_update: [{ reply: { ok: false, message: "更新包下载失败：HTTP 404 Not Found" } }] };
const CONNECT_FAILS = {
  ...SIGNED_IN,
  toggle_vpn: [{ reply: { ok: false, message: "连接 PQS05 服务失败：Could not resolve host: api.example" } }],
};
// A report with the texts the back end's diagnostic writes into it.
const probe = (group, name, over) => ({ group, name, url: "https://example.com/", latencyMs: 88, ...over });
const DIAGNOSTIC = {
  ...SIGNED_IN,
  network_diagnostic: [
    {
      reply: {
        ok: true,
        message: "网络可用性诊断完成",
        data: {
          level: "异常",
          conclusion: "多数海外服务不可达，建议断开重连或切换线路。",
          connected: true,
          interface: "qv0",
          okCount: 1,
          totalCount: 13,
          durationMs: 4210,
          dns: { mode: "split-fake-ip", proxyRuleDns: "fakeip", unknownRuleModeDns: "local" },
          tun: { connected: true, dnsHijack: true, strategyMode: "selected" },
          results: [
            probe("基础网络", "Google 204", { ok: true, status: 204 }),
            probe("基础网络", "出口 IP", { ok: false, status: null, reason: "连接失败" }),
            probe("AI 服务", "ChatGPT", { ok: false, status: null, reason: "超时" }),
            probe("海外常用", "GitHub", { ok: false, status: null, reason: "网络异常" }),
            probe("流媒体", "Netflix", { ok: false, status: null, reason: "连接失败" }),
          ],
          strategyGroups: [{ label: "当前选择线路", tag: "selected-line", type: "fixed" }],
          leakTests: [
            { name: "Quorvelin出口观测", ok: true, detail: "服务端看到出口IP 203.0.113.7" },
            { name: "真实DNS泄露", ok: false, detail: "权威DNS看到解析器 198.51.100.53" },
            { name: "Cloudflare DoH", ok: true, detail: "外部 DoH 探测可达" },
            { name: "Google DoH", ok: false, detail: "外部 DoH 探测失败：Connection refused" },
            { name: "未知流量保守", ok: true, detail: "规则模式未知域名走 local DNS + direct，全局模式未知流量走当前策略组" },
          ],
        },
      },
    },
  ],
};
const DIAGNOSTIC_FAILS = { ...SIGNED_IN, network_diagnostic: [{ reply: { ok: false, message: "系统 VPN 未返回结果" } }] };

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
  ["update-dialog", UPDATE_FAILS, ["#nav-settings", "#settings-check-update-btn"], "#update-modal"],
  ["update-failed", UPDATE_FAILS, ["#nav-settings", "#settings-check-update-btn", "#update-now-btn"], "#update-progress-text"],
  ["sign-in-wrong-code", refusedSignIn("验证码错误"), signIn(account()).steps, "#global-toast-notifier"],
  ["sign-in-expired", refusedSignIn("登录已过期"), signIn(account()).steps, "#global-toast-notifier"],
  ["sign-in-incomplete", refusedSignIn("请输入邮箱和验证码"), signIn(account()).steps, "#global-toast-notifier"],
  ["forced-update-failed", FORCED_UPDATE_FAILS, ["#forced-update-button"], "#forced-update-modal"],
  ["update-download-failed", UPDATE_DOWNLOAD_FAILS, ["#nav-settings", "#settings-check-update-btn", "#update-now-btn"], "#update-progress-text"],
  ["connect-failed", CONNECT_FAILS, ["#vpn-toggle-btn"], "#global-toast-notifier"],
  ["diagnostic-report", DIAGNOSTIC, ["#nav-settings", "#settings-diagnostic-btn"], "#diagnostic-terminal-modal"],
  ["diagnostic-failed", DIAGNOSTIC_FAILS, ["#nav-settings", "#settings-diagnostic-btn"], "#diagnostic-terminal-modal"],
];

async function screens(code) {
  const seen = {};
  const shown = {};
  for (const [name, answers, steps, marker] of SCREENS) {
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
    shown[name] = (
      await page.evaluate((selector) => {
        const el = document.querySelector(selector);
        return [el.textContent, ...Array.from(el.querySelectorAll("textarea"), (area) => area.value)].join(" ");
      }, marker)
    )
      .replace(/\s+/g, " ")
      .trim();
    await context.close();
  }
  return { seen, shown };
}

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
  "sign-in-wrong-code": { "zh-CN": "验证码错误", en: "The verification code is incorrect", tr: "Doğrulama kodu yanlış" },
  "sign-in-expired": { en: "Your sign-in has expired", ru: "Срок входа истёк" },
  "sign-in-incomplete": { en: "Enter your email and the verification code", vi: "Nhập email và mã xác minh" },
  "forced-update-failed": {
    "zh-CN": "当前版本 1.0.106 已停止支持，请更新至 1.0.107。",
    en: "Version 1.0.106 is no longer supported. Please update to 1.0.107.",
    tr: "Güncelleme paketi indirilemedi: HTTP 404 Not Found",
  },
  "update-download-failed": { en: "Couldn't download the update package: HTTP 404 Not Found", ar: "تعذر تنزيل حزمة التحديث: HTTP 404 Not Found" },
  "connect-failed": { en: "Couldn't reach the Quorvelin service. Check your network and try again." },
  "diagnostic-report": { en: "Status: Problem System tunnel: Active (qv0)", ru: "[Базовая сеть]" },
  "diagnostic-failed": { en: "🔄 Running network diagnostics... ❌ Diagnostics failed: The VPN service did not answer" },
};

describe("screens in six languages", () => {
  for (const code of LANGUAGES) {
    it(`home, settings with its pages, sign-in and account in ${code}`, async () => {
      const { seen, shown } = await screens(code);
      for (const [name, byLanguage] of Object.entries(ASSEMBLED)) {
        if (byLanguage[code]) assert.ok(shown[name].includes(byLanguage[code]), `${name}: ${shown[name]}`);
      }
      if (code === "zh-CN") {
        assert.ok(seen.home.length > 0, "the source language shows Chinese");
        return;
      }
      assert.deepEqual(seen, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
    });
  }
});
