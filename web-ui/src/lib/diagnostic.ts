// The network diagnostic as the terminal-style text report.
import { listOf, objectOf } from "../bridge/replies";

const GROUPS = ["基础网络", "AI 服务", "海外常用", "流媒体"];

const pad = (text: unknown, width: number) => String(text ?? "").padEnd(width, " ");
const str = (v: unknown, fallback: string) => (v === undefined || v === null || v === "" ? fallback : String(v));

export function diagnosticReport(data: unknown, message?: string): string {
  const d = objectOf(data);
  const dns = objectOf(d.dns);
  const tun = objectOf(d.tun);
  const lines: string[] = [
    "Quorvelin 网络可用性诊断",
    `状态等级: ${str(d.level, "未知")}`,
    `系统接管: ${d.connected ? "已接管" : "未接管"}${d.interface ? ` (${d.interface})` : ""}`,
    `可达服务: ${str(d.okCount, "0")}/${str(d.totalCount, "0")}`,
    `总耗时: ${str(d.durationMs, "0")} ms`,
    `DNS策略: ${str(dns.mode, "unknown")} / 代理域名 ${str(dns.proxyRuleDns, "unknown")} / 未知流量 ${str(dns.unknownRuleModeDns, "unknown")}`,
    `TUN状态: ${tun.connected ? "ON" : "OFF"} / DNS劫持 ${tun.dnsHijack ? "ON" : "OFF"} / 出口 ${str(tun.strategyMode, "selected")}`,
    "",
  ];
  const results = listOf(d.results)
    .filter((r) => r && typeof r === "object")
    .map(objectOf);
  for (const group of GROUPS) {
    const entries = results.filter((r) => r.group === group);
    if (!entries.length) continue;
    lines.push(`[${group}]`);
    for (const r of entries) {
      const outcome = typeof r.status === "number" ? `HTTP ${r.status}` : str(r.reason, "网络异常");
      lines.push(`${pad(r.ok ? "OK" : "FAIL", 4)} ${pad(r.name, 14)} ${str(r.latencyMs, "0").padStart(4, " ")} ms  ${outcome}`);
      if (r.ruleTrace && typeof r.ruleTrace === "object") {
        const trace = objectOf(r.ruleTrace);
        lines.push(
          `     ${pad(r.url, 22)} -> ${str(trace.ruleSet, str(trace.group, ""))}/${str(trace.outbound, "-")} DNS:${str(trace.dnsServer, "-")}${trace.fakeIP ? " fake-ip" : ""}`,
        );
      }
    }
    lines.push("");
  }
  const strategies = listOf(d.strategyGroups).map(objectOf);
  if (strategies.length) {
    lines.push("[策略组]");
    for (const g of strategies) lines.push(`${pad(g.tag, 18)} ${pad(g.type, 8)} ${str(g.label, "")}`);
    lines.push("");
  }
  const leaks = listOf(d.leakTests).map(objectOf);
  if (leaks.length) {
    lines.push("[DNS泄露检查]");
    for (const t of leaks) lines.push(`${t.ok ? "OK  " : "WARN"} ${pad(t.name, 14)} ${str(t.detail, "")}`);
    lines.push("");
  }
  lines.push(`结论: ${str(d.conclusion, str(message, "诊断完成"))}`);
  return `${lines.join("\n")}\n`;
}
