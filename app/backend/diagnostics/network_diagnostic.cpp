/*
 * Runs the whole diagnostic synchronously. It reads the connected flag, the TUN interface and the
 * route mode through optional callbacks, falling back to not connected, no interface and "rule".
 * It probes all targets concurrently and runs the DNS checks one after another. It then grades the
 * ok count against the result count and assembles one JSON report with fixed DNS-policy fields.
 */
#include "app/backend/diagnostics/network_diagnostic.h"

#include <chrono>
#include <future>

#include "app/backend/diagnostics/checks.h"
#include "app/backend/diagnostics/tun_interface.h"

namespace qv::app::diagnostics {

using nlohmann::json;

std::function<std::optional<std::string>()> DiagnosticInputs::tun_interface_name_default() {
  return [] { return tun_interface_name(); };
}

// Thresholds are compared by cross-multiplying instead of dividing. For example, 11 of 13 gives
// 1100 >= 1040, the top grade; 8 of 13 gives 800 >= 715, the middle grade.
std::pair<std::string, std::string> diagnostic_grade(bool connected, std::uint64_t ok, std::uint64_t total) {
  if (!connected) return {"未接管网络", "当前未检测到本机 TUN 接管，请先连接后再诊断。"};
  // A connected run without any result has nothing to praise: the lowest grade.
  if (total > 0 && ok * 100 >= total * 80) return {"优秀", "当前节点适合 AI、海外办公与主流服务访问。"};
  if (total > 0 && ok * 100 >= total * 55) {
    return {"可用", "基础网络可用，但部分海外服务异常，建议切换日本或新加坡线路复测。"};
  }
  return {"异常", "多数海外服务不可达，建议断开重连或切换线路。"};
}

json run_probe_phase(const http::ClientSettings& client, const std::vector<ProbeTarget>& targets,
                     const std::string& route_mode) {
  std::vector<std::future<json>> tasks;
  for (const ProbeTarget& target : targets) {
    try {
      // Captures are by value, so each thread owns its own copy of the client, target and mode,
      // independent of the caller's loop.
      tasks.push_back(std::async(std::launch::async, [client, target, route_mode] {
        return probe_service(client, target.group, target.name, target.url, route_mode);
      }));
    } catch (...) {
      // A task that cannot start contributes no result.
    }
  }
  json results = json::array();
  // get() waits in launch order, so results stay in target order even though the probes ran
  // concurrently.
  for (auto& task : tasks) {
    try {
      results.push_back(task.get());
    } catch (...) {
      // A faulted task contributes no result; the others are unaffected.
    }
  }
  return results;
}

json run_network_diagnostic(const DiagnosticInputs& inputs) {
  const bool connected = inputs.connected ? inputs.connected() : false;
  const std::optional<std::string> interface = inputs.tun_interface ? inputs.tun_interface() : std::nullopt;
  // The mode read before the probes feeds their rule traces and the report's "routeMode".
  const std::string route_mode = inputs.route_mode ? inputs.route_mode() : "rule";
  const auto started = std::chrono::steady_clock::now();

  json results = run_probe_phase(inputs.client, inputs.targets.probes, route_mode);
  json leak_tests = json::array();
  leak_tests.push_back(authoritative_dns_leak_observation(inputs.client));
  leak_tests.push_back(pqs05_dns_observation(inputs.client));
  for (const ResolverTarget& resolver : inputs.targets.resolvers) {
    leak_tests.push_back(probe_doh_json(resolver.label, resolver.url, inputs.client));
  }

  std::uint64_t ok = 0;
  for (const json& result : results) {
    // Only a boolean true counts; results that lack "ok" do not.
    if (result.contains("ok") && result["ok"] == true) ++ok;
  }
  // The total counts results rather than targets, so a faulted probe lowers both ok and total.
  const std::uint64_t total = results.size();
  auto [level, conclusion] = diagnostic_grade(connected, ok, total);

  // The mode is read again after the checks, so a mode change during the run shows only in this
  // conservative-traffic entry.
  const std::string mode_now = inputs.route_mode ? inputs.route_mode() : "rule";
  leak_tests.push_back({{"name", "未知流量保守"},
                        {"ok", mode_now == "rule"},
                        {"detail", "规则模式未知域名走 local DNS + direct，全局模式未知流量走当前策略组"}});

  const json interface_value = interface ? json(*interface) : json(nullptr);
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return {
      {"conclusion", conclusion},
      {"connected", connected},
      {"dns",
       {{"dohDotRollout", "diagnostic-first"},
        {"fallbackFilter", "CN geoip + polluted-range + proxy-domain guard"},
        {"ipv6Strategy", "ipv4_only"},
        {"leakProtection", true},
        {"localServers", {inputs.targets.local_servers[0], inputs.targets.local_servers[1]}},
        {"mode", "split-fake-ip"},
        {"proxyRuleDns", "fakeip"},
        {"unknownRuleModeDns", "local"}}},
      {"durationMs", static_cast<std::uint64_t>(duration.count())},
      {"interface", interface_value},
      {"leakTests", leak_tests},
      {"level", level},
      {"okCount", ok},
      {"results", results},
      {"strategyGroups", json::array({{{"label", "当前选择线路"}, {"tag", "selected-line"}, {"type", "fixed"}}})},
      {"totalCount", total},
      {"tun",
       {{"connected", connected}, {"dnsHijack", true}, {"interface", interface_value}, {"routeMode", route_mode},
        {"strategyMode", "selected"}}},
  };
}

}  // namespace qv::app::diagnostics
