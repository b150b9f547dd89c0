#pragma once
// The application's own reading of the service's smart-pool document: the
// settings it cares about with their defaults and ranges. The document itself
// goes to the engine unchanged. The policy of the most recently started
// connection is kept process-wide behind a reader-writer lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin_core::smart_pool {

std::string default_race_probe_url();
std::string default_trace_url();

struct PoolDefinition {
  std::string tag;
  std::vector<std::string> candidate_ids;
  std::vector<std::string> rule_sets;
  std::uint64_t tolerance_ms = 0;
  bool is_default = false;

  bool operator==(const PoolDefinition&) const = default;
};

struct SmartPoolPolicy {
  std::string selector_tag = "quorvelin-smart";
  std::vector<std::string> race_probe_urls{default_race_probe_url()};
  std::string trace_url = default_trace_url();
  std::string policy_id;
  std::vector<PoolDefinition> pools;
  std::chrono::milliseconds race_interval{1800000};
  std::chrono::milliseconds health_interval{20000};
  std::chrono::milliseconds fast_retry{15000};
  std::chrono::milliseconds candidate_cooldown{60000};
  std::chrono::milliseconds recovery_deadline{29000};
  std::uint64_t race_tolerance_ms = 3000;
  std::uint32_t health_jitter_pct = 0;
  std::uint32_t failure_threshold = 5;
  bool server_ranking = false;
  bool report_failures = true;
  bool report_traffic = false;
  bool report_traffic_domains = false;
  nlohmann::json raw_document;  // null by default

  // `connection` may be null (no connection object): the defaults.
  static SmartPoolPolicy from_connection(const nlohmann::json* connection);
  // Never fails: every bad value takes its default independently.
  static SmartPoolPolicy from_smart_pool(const nlohmann::json& document);

  bool operator==(const SmartPoolPolicy&) const = default;
};

// Reader helpers, exposed for their own tests.
std::vector<std::string> read_string_list(const nlohmann::json* value);
std::string https_or(const nlohmann::json* value, const std::string& fallback);
std::string non_empty(const nlohmann::json* value, const std::string& fallback);

// Replaces the stored policy (write side of the lock).
void set_active_policy(SmartPoolPolicy policy);
// A copy of the stored policy, or the defaults when none was stored.
SmartPoolPolicy active_policy();

}  // namespace quorvelin_core::smart_pool
