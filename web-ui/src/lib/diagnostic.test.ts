import { describe, expect, it } from "vitest";
import { diagnosticReport } from "./diagnostic";
import { translateLines } from "../i18n/translator";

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

// A report built from every text the back end's diagnostic can put in it:
// each grade and conclusion, every failure reason, every probe and leak check.
describe("the report in every language", () => {
  const GRADES: Array<[string, string]> = [
    ["优秀", "当前节点适合 AI、海外办公与主流服务访问。"],
    ["可用", "基础网络可用，但部分海外服务异常，建议切换日本或新加坡线路复测。"],
    ["异常", "多数海外服务不可达，建议断开重连或切换线路。"],
    ["未接管网络", "当前未检测到本机 TUN 接管，请先连接后再诊断。"],
  ];
  const probe = (group: string, name: string, over: object) => ({ group, name, url: "https://example.com/", latencyMs: 88, ...over });
  const report = (level: string, conclusion: string) =>
    diagnosticReport({
      level,
      conclusion,
      connected: level !== "未接管网络",
      interface: "qv0",
      okCount: 2,
      totalCount: 13,
      durationMs: 4210,
      dns: { mode: "split-fake-ip", proxyRuleDns: "fakeip", unknownRuleModeDns: "local" },
      tun: { connected: true, dnsHijack: true, strategyMode: "selected" },
      results: [
        probe("基础网络", "Google 204", { ok: true, status: 204 }),
        probe("基础网络", "出口 IP", { ok: false, status: null, reason: "连接失败" }),
        probe("AI 服务", "ChatGPT", { ok: false, status: null, reason: "超时" }),
        probe("海外常用", "GitHub", { ok: false, status: null, reason: "网络异常" }),
        probe("流媒体", "Netflix", { ok: false, status: null, reason: "请求构造失败" }),
      ],
      strategyGroups: [{ label: "当前选择线路", tag: "selected-line", type: "fixed" }],
      leakTests: [
        { name: "Quorvelin出口观测", ok: true, detail: "服务端看到出口IP 203.0.113.7" },
        { name: "Quorvelin出口观测", ok: false, detail: "出口观测失败：HTTP 502" },
        { name: "真实DNS泄露", ok: false, detail: "权威DNS看到解析器 198.51.100.53" },
        { name: "真实DNS泄露", ok: true, detail: "暂未观测到权威DNS查询" },
        { name: "真实DNS泄露", ok: false, detail: "权威DNS检测启动失败：timed out" },
        { name: "真实DNS泄露", ok: false, detail: "权威DNS检测结果获取失败：HTTP 500" },
        { name: "Cloudflare DoH", ok: true, detail: "外部 DoH 探测可达" },
        { name: "Google DoH", ok: false, detail: "外部 DoH 返回异常" },
        { name: "Google DoH", ok: false, detail: "外部 DoH 探测失败：Connection refused" },
        { name: "未知流量保守", ok: true, detail: "规则模式未知域名走 local DNS + direct，全局模式未知流量走当前策略组" },
      ],
    });
  const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\u3000-\u303f\uff01-\uff60]/u;

  it.each(["en", "ru", "ar", "tr", "vi"] as const)("leaves no Chinese line in %s", (language) => {
    const left = GRADES.flatMap(([level, conclusion]) => translateLines(report(level, conclusion), language).split("\n")).filter((line) =>
      HAN.test(line),
    );
    expect([...new Set(left)]).toEqual([]);
    // The status words of a line are the report's own, the same in every language.
    const statuses = (text: string) => text.split("\n").map((line) => /^(OK  |FAIL|WARN) /.exec(line)?.[1] ?? "");
    const source = report(...GRADES[2]);
    expect(statuses(translateLines(source, language))).toEqual(statuses(source));
  });

  it("keeps the parts of each line in their order", () => {
    const lines = translateLines(report("可用", GRADES[1][1]), "en").split("\n");
    expect(lines).toContain("Status: Usable");
    expect(lines).toContain("[Basic network]");
    expect(lines.find((line) => line.startsWith("FAIL"))).toBe("FAIL Exit IP            88 ms  Connection failed");
    expect(lines).toContain("WARN Real DNS leak        The authoritative DNS saw resolver 198.51.100.53");
    expect(lines).toContain("selected-line      fixed    Selected route");
  });
});
