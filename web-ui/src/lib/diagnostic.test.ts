import { describe, expect, it } from "vitest";
import { diagnosticReport } from "./diagnostic";

const FULL = {
  level: "良好",
  connected: true,
  interface: "qv0",
  okCount: 3,
  totalCount: 4,
  durationMs: 1820,
  dns: { mode: "fake-ip", proxyRuleDns: "remote", unknownRuleModeDns: "local" },
  tun: { connected: true, dnsHijack: true, strategyMode: "smart" },
  results: [
    { group: "AI 服务", name: "OpenAI", ok: true, latencyMs: 210, status: 204, url: "https://api.openai.com",
      ruleTrace: { ruleSet: "ai", outbound: "proxy-us", dnsServer: "remote", fakeIP: true } },
    { group: "基础网络", name: "Apple", ok: true, latencyMs: 35, status: 200 },
    { group: "DoH", name: "Cloudflare DoH", ok: true, latencyMs: 20, status: 200 },
    { group: "海外常用", name: "一个很长很长很长很长很长的服务名字", ok: false, latencyMs: 12345, reason: "timeout",
      ruleTrace: { group: "overseas" } },
    { group: "流媒体", name: "Netflix", ok: false },
  ],
  strategyGroups: [{ tag: "proxy", type: "select", label: "日本 1" }],
  leakTests: [{ ok: true, name: "resolver", detail: "no leak" }, { ok: false, name: "ipv6", detail: "seen" }],
  conclusion: "网络良好",
};

const FULL_TEXT = [
  "Quorvelin 网络可用性诊断",
  "状态等级: 良好",
  "系统接管: 已接管 (qv0)",
  "可达服务: 3/4",
  "总耗时: 1820 ms",
  "DNS策略: fake-ip / 代理域名 remote / 未知流量 local",
  "TUN状态: ON / DNS劫持 ON / 出口 smart",
  "",
  "[基础网络]",
  "OK   Apple            35 ms  HTTP 200",
  "",
  "[AI 服务]",
  "OK   OpenAI          210 ms  HTTP 204",
  "     https://api.openai.com -> ai/proxy-us DNS:remote fake-ip",
  "",
  "[海外常用]",
  "FAIL 一个很长很长很长很长很长的服务名字 12345 ms  timeout",
  "      -> overseas/- DNS:-".replace(/^ {6}/, "     " + " ".repeat(22) + " "),
  "",
  "[流媒体]",
  "FAIL Netflix           0 ms  网络异常",
  "",
  "[策略组]",
  "proxy              select   日本 1",
  "",
  "[DNS泄露检查]",
  "OK   resolver       no leak",
  "WARN ipv6           seen",
  "",
  "结论: 网络良好",
  "",
].join("\n");

describe("diagnostic report", () => {
  it("full report: groups in order, DoH left out, padding never cuts", () => {
    expect(diagnosticReport(FULL)).toBe(FULL_TEXT);
  });
  it("empty answer", () => {
    expect(diagnosticReport({})).toBe(
      [
        "Quorvelin 网络可用性诊断",
        "状态等级: 未知",
        "系统接管: 未接管",
        "可达服务: 0/0",
        "总耗时: 0 ms",
        "DNS策略: unknown / 代理域名 unknown / 未知流量 unknown",
        "TUN状态: OFF / DNS劫持 OFF / 出口 selected",
        "",
        "结论: 诊断完成",
        "",
      ].join("\n"),
    );
    expect(diagnosticReport(null, "完成了").endsWith("结论: 完成了\n")).toBe(true);
  });
});
