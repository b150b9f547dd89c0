/*
 * Reads the service's smartPool document into a SmartPoolPolicy and keeps one policy process-wide.
 * from_connection finds the smartPool member and passes it to from_smart_pool. That function
 * checks each setting on its own against a range or form, falls back to the struct's default, and
 * copies the whole document into raw_document. set_active_policy and active_policy share one
 * static slot guarded by a shared_mutex: writers lock it exclusively, readers lock it shared and
 * get a copy.
 */
#include "app/core/smart_pool.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "kit/unicode_space.h"

namespace quorvelin_core::smart_pool {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer within [low, high]; anything else is none.
std::optional<std::uint64_t> ranged(const json* value, std::uint64_t low, std::uint64_t high) {
  if (!value) return std::nullopt;
  std::uint64_t number = 0;
  // Unsigned values are tested first and a signed negative is rejected; floats, strings and
  // booleans give none, so 3000.0 falls back.
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    auto signed_number = value->get<std::int64_t>();
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return std::nullopt;
  }
  // Bounds are inclusive: with [1,10], 0 and 11 give none while 1 and 10 pass.
  if (number < low || number > high) return std::nullopt;
  return number;
}

std::uint64_t ranged_or(const json& doc, const char* key, std::uint64_t low, std::uint64_t high,
                        std::uint64_t fallback) {
  return ranged(member(doc, key), low, high).value_or(fallback);
}

std::chrono::milliseconds duration_or(const json& doc, const char* key, std::uint64_t low, std::uint64_t high,
                                      std::chrono::milliseconds fallback) {
  auto value = ranged(member(doc, key), low, high);
  // Every range passed here tops out at 86400000, so the cast to int64 keeps the value.
  return value ? std::chrono::milliseconds(static_cast<std::int64_t>(*value)) : fallback;
}

bool valid_https(std::string_view trimmed) { return trimmed.size() > 8 && trimmed.substr(0, 8) == "https://"; }

bool flag_or(const json* features, const char* key, bool fallback) {
  const json* value = features ? member(*features, key) : nullptr;
  // A missing features object, a missing key or a non-boolean value keeps the fallback.
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

struct ActiveSlot {
  std::shared_mutex lock;
  std::optional<SmartPoolPolicy> policy;
};

ActiveSlot& active_slot() {
  // This function-local static is built on first use and shared by every caller in the process.
  static ActiveSlot slot;
  return slot;
}

}  // namespace

std::string default_race_probe_url() { return QV_DEFAULT_RACE_PROBE_URL; }
std::string default_trace_url() { return QV_DEFAULT_TRACE_URL; }

std::vector<std::string> read_string_list(const json* value) {
  std::vector<std::string> list;
  if (!value || !value->is_array()) return list;
  std::unordered_set<std::string> seen;
  for (const json& element : *value) {
    if (!element.is_string()) continue;
    // Entries are trimmed before deduplication, so " a" and "a" count once; non-string and blank
    // entries are skipped.
    std::string entry(qc::kit::trim_unicode_space(element.get_ref<const std::string&>()));
    if (entry.empty() || !seen.insert(entry).second) continue;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string https_or(const json* value, const std::string& fallback) {
  if (!value || !value->is_string()) return fallback;
  std::string_view trimmed = qc::kit::trim_unicode_space(value->get_ref<const std::string&>());
  return valid_https(trimmed) ? std::string(trimmed) : fallback;
}

std::string non_empty(const json* value, const std::string& fallback) {
  if (!value || !value->is_string()) return fallback;
  std::string_view trimmed = qc::kit::trim_unicode_space(value->get_ref<const std::string&>());
  return trimmed.empty() ? fallback : std::string(trimmed);
}

SmartPoolPolicy SmartPoolPolicy::from_connection(const json* connection) {
  if (connection) {
    if (const json* document = member(*connection, "smartPool")) return from_smart_pool(*document);
  }
  return SmartPoolPolicy{};
}

SmartPoolPolicy SmartPoolPolicy::from_smart_pool(const json& doc) {
  SmartPoolPolicy policy;

  std::vector<std::string> urls;
  // Each URL is trimmed, must pass valid_https, and is kept once in first-seen order.
  if (const json* list = member(doc, "raceProbeUrls"); list && list->is_array()) {
    std::unordered_set<std::string> seen;
    for (const json& element : *list) {
      if (!element.is_string()) continue;
      std::string_view url = qc::kit::trim_unicode_space(element.get_ref<const std::string&>());
      if (valid_https(url) && seen.insert(std::string(url)).second) urls.emplace_back(url);
    }
  }
  // The single raceProbeUrl is read only when no list entry survives, and the default only after
  // that, so the list is never empty.
  if (urls.empty()) urls.push_back(https_or(member(doc, "raceProbeUrl"), default_race_probe_url()));
  policy.race_probe_urls = std::move(urls);

  // This is read before the pools because each pool's tolerance falls back to it.
  policy.race_tolerance_ms = ranged_or(doc, "raceToleranceMs", 0, 10000, 3000);
  policy.selector_tag = non_empty(member(doc, "selectorTag"), "quorvelin-smart");
  policy.trace_url = https_or(member(doc, "traceUrl"), default_trace_url());

  // Each fallback is the member's struct default, so an out-of-range raceIntervalMs such as 1000
  // keeps 1800000 ms.
  policy.race_interval = duration_or(doc, "raceIntervalMs", 60000, 86400000, policy.race_interval);
  policy.health_interval = duration_or(doc, "healthIntervalMs", 1000, 300000, policy.health_interval);
  policy.fast_retry = duration_or(doc, "fastRetryMs", 100, 60000, policy.fast_retry);
  policy.candidate_cooldown = duration_or(doc, "candidateCooldownMs", 0, 3600000, policy.candidate_cooldown);
  policy.recovery_deadline = duration_or(doc, "recoveryDeadlineMs", 5000, 120000, policy.recovery_deadline);
  // The ranges cap these at 50 and 10, so narrowing to uint32 keeps the value.
  policy.health_jitter_pct = static_cast<std::uint32_t>(ranged_or(doc, "healthJitterPct", 0, 50, 0));
  policy.failure_threshold = static_cast<std::uint32_t>(ranged_or(doc, "failureThreshold", 1, 10, 5));

  const json* features = member(doc, "features");
  policy.server_ranking = flag_or(features, "serverRanking", false);
  policy.report_failures = flag_or(features, "reportFailures", true);
  policy.report_traffic = flag_or(features, "reportTraffic", false);
  policy.report_traffic_domains = flag_or(features, "reportTrafficDomains", false);

  // A missing or blank policyId leaves the field empty.
  policy.policy_id = non_empty(member(doc, "policyId"), "");

  if (const json* pools = member(doc, "pools"); pools && pools->is_array()) {
    std::unordered_set<std::string> tags;
    bool have_default = false;
    for (const json& entry : *pools) {
      std::string tag = non_empty(member(entry, "tag"), "");
      // A blank or already-used tag skips the entry, so the first entry with a given tag wins.
      if (tag.empty() || tags.count(tag)) continue;
      auto candidates = read_string_list(member(entry, "candidateIds"));
      // An entry with no candidate ids is skipped without reserving its tag, so a later entry with
      // the same tag can still be taken.
      if (candidates.empty()) continue;
      const json* is_default = member(entry, "default");
      // Only the first entry marked default stays default; later marked entries are stored with
      // is_default false.
      bool marked = is_default && is_default->is_boolean() && is_default->get<bool>() && !have_default;
      have_default = have_default || marked;
      PoolDefinition pool;
      pool.tag = tag;
      pool.candidate_ids = std::move(candidates);
      pool.rule_sets = read_string_list(member(entry, "ruleSets"));
      pool.tolerance_ms = ranged(member(entry, "toleranceMs"), 0, 10000).value_or(policy.race_tolerance_ms);
      pool.is_default = marked;
      tags.insert(std::move(tag));
      policy.pools.push_back(std::move(pool));
    }
    // Pools without a default are all dropped, so the stored list holds exactly one default or is
    // empty.
    if (!have_default) policy.pools.clear();
  }

  // The whole document is kept so the engine can receive it unchanged.
  policy.raw_document = doc;
  return policy;
}

void set_active_policy(SmartPoolPolicy policy) {
  auto& slot = active_slot();
  std::optional<SmartPoolPolicy> previous;
  {
    std::unique_lock guard(slot.lock);
    // After the swap, the slot is empty and previous holds the old policy until this scope ends.
    previous.swap(slot.policy);
    slot.policy = std::move(policy);
  }
  // The previous policy is released here, outside the lock.
}

SmartPoolPolicy active_policy() {
  auto& slot = active_slot();
  std::shared_lock guard(slot.lock);
  // The shared lock is held only for the copy, so a later set_active_policy does not change a
  // policy already returned.
  return slot.policy ? *slot.policy : SmartPoolPolicy{};
}

}  // namespace quorvelin_core::smart_pool
