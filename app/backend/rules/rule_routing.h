#pragma once
// The application's own, simplified account of which road a connection to a
// URL takes under the client's routing policy: policy group, rule-set
// category, outbound, DNS server and whether the name gets a fake address.
// It is made from the control suffixes of the client routing table
// ("client-routing.json" in a "Rules" directory, else the built-in table) and
// from fixed host-suffix tables. The engine's routing is the rule pack's; the
// application never parses a pack. Nothing is cached: every trace locates and
// reads the table again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app::rules {

struct RuleRouting {
  std::vector<std::string> control_domain_suffixes;
  std::vector<std::string> direct_domain_suffixes;
  std::vector<std::string> local_rule_sets;
  std::vector<std::string> block_rule_sets;
  std::vector<std::string> direct_rule_sets;
  std::vector<std::string> download_rule_sets;
  std::vector<std::string> streaming_rule_sets;
  std::vector<std::string> proxy_rule_sets;
  std::vector<std::string> dns_direct_rule_sets;
  std::vector<std::string> dns_proxy_rule_sets;
  std::vector<std::string> rule_set_names;

  bool operator==(const RuleRouting&) const = default;

  // The built-in table.
  static RuleRouting fallback();
  // "client-routing.json" of `directory`, or the built-in table on any failure.
  static RuleRouting load(const std::filesystem::path& directory);
  // All eleven lists present, arrays, and non-empty after trimming; else none.
  static std::optional<RuleRouting> parse(std::string_view text);
};

// The 45 rule-set names of the rule pack, in their fixed order.
const std::vector<std::string>& rule_names();

// {"dnsServer", "fakeIP", "group", "outbound", "ruleSet"}.
nlohmann::json rule_trace(std::string_view group, std::string_view rule_set, std::string_view outbound,
                          std::string_view dns_server, bool fake_ip);

// The host of an absolute URL lower-cased, else the whole text lower-cased.
std::string trace_host(std::string_view url);

nlohmann::json classify_rule_trace(const RuleRouting& routing, std::string_view url, std::string_view route_mode);
// Locates the table (application-support "Rules" holding every ".srs" file,
// then the directories beside the executable) and classifies.
nlohmann::json classify_rule_trace_for_route(std::string_view url, std::string_view route_mode);

// The directory whose "client-routing.json" is used, or none ("未找到智能分流规则集").
std::optional<std::filesystem::path> locate_rule_routing_directory();

}  // namespace qv::app::rules
