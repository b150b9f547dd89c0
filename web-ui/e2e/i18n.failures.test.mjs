// The failure paths in all six languages: the account service's refusals as
// they come, the back end's messages built around a value, the forced-update
// lock that cannot download, a connect failure and the network diagnostic's
// report and failure, each with a screenshot and the scan for Chinese left
// untranslated (the report's text area included).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, useBrowser } from "./harness.mjs";
import { GUEST, LANGUAGES, SIGNED_IN, signIn, visitScreens } from "./i18n.scan.mjs";

const session = useBrowser();

const UPDATE_FAILS = {
  ...GUEST,
  check_update: [
    { reply: { ok: true, data: { available: false } } },
    { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
  ],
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

// [name, answers, steps, marker]
const SCREENS = [
  ["sign-in-wrong-code", refusedSignIn("验证码错误"), signIn(account()).steps, "#global-toast-notifier"],
  ["sign-in-expired", refusedSignIn("登录已过期"), signIn(account()).steps, "#global-toast-notifier"],
  ["sign-in-incomplete", refusedSignIn("请输入邮箱和验证码"), signIn(account()).steps, "#global-toast-notifier"],
  ["forced-update-failed", FORCED_UPDATE_FAILS, ["#forced-update-button"], "#forced-update-modal"],
  ["update-download-failed", UPDATE_DOWNLOAD_FAILS, ["#nav-settings", "#settings-check-update-btn", "#update-now-btn"], "#update-progress-text"],
  ["connect-failed", CONNECT_FAILS, ["#vpn-toggle-btn"], "#global-toast-notifier"],
  ["diagnostic-report", DIAGNOSTIC, ["#nav-settings", "#settings-diagnostic-btn"], "#diagnostic-terminal-modal"],
  ["diagnostic-failed", DIAGNOSTIC_FAILS, ["#nav-settings", "#settings-diagnostic-btn"], "#diagnostic-terminal-modal"],
];

// What each failure reads as, so a step that missed its screen cannot pass
// the scan by showing nothing.
const ASSEMBLED = {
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

// One suite per language: each stays well within the time limit of a test.
for (const code of LANGUAGES) {
  describe(`failure paths in ${code}`, () => {
    it(`sign-in refusals, update and connect failures and the diagnostic report in ${code}`, async () => {
      const { seen, shown } = await visitScreens(session, SCREENS, code);
      for (const [name, byLanguage] of Object.entries(ASSEMBLED)) {
        if (byLanguage[code]) assert.ok(shown[name].includes(byLanguage[code]), `${name}: ${shown[name]}`);
      }
      if (code === "zh-CN") return;
      assert.deepEqual(seen, Object.fromEntries(SCREENS.map(([name]) => [name, []])));
    });
  });
}
