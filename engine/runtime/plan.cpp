/*
 * Turns a profile, an optional smart pool and optional options into the plan's JSON documents or a
 * typed ProfilePlan. It does this by running profile_start_config and keeping only its plan. The
 * JSON entry points do not require socket protection, while connection_plan does. Failures become
 * StartError values, which start_error_document renders as an error object.
 */
#include "runtime/plan.h"

#include <nlohmann/json.hpp>

#include "runtime/profile_start_config.h"

namespace qc::runtime {
namespace {

using nlohmann::json;

// nlohmann::json keeps object keys in ascending byte order, which is the
// order every engine document uses.
std::string compact(const json& document) {
  // Indent -1 gives one-line output. Invalid UTF-8 inside strings is replaced instead of making
  // dump throw.
  return document.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

json reselect_json(const ReselectSummary& reselect) {
  json object = {
      {"enabled", reselect.enabled},
      {"mainScope", reselect_scope_name(reselect.main_scope)},
      {"extraScope", reselect_scope_name(reselect.extra_scope)},
  };
  // Each spec points at either a 64-bit or a 32-bit member. 32-bit values are widened, so every
  // parameter is written as an unsigned 64-bit number under its spec key.
  for (const auto& spec : kReselectParameterSpecs) {
    object[std::string(spec.key)] =
        spec.wide != nullptr ? reselect.parameters.*spec.wide : std::uint64_t{reselect.parameters.*spec.narrow};
  }
  return object;
}

json plan_json(const ProfilePlan& plan) {
  return {
      {"candidateId", plan.candidate_id},
      {"egressId", plan.egress_id},
      {"endpoint", plan.endpoint.to_json()},
      {"reselect", reselect_json(plan.reselect)},
      {"tun",
       {{"dnsServers", plan.tun.dns_servers},
        {"ipv4Address", plan.tun.ipv4_address},
        {"ipv4Prefix", plan.tun.ipv4_prefix},
        {"mtu", plan.tun.mtu}}},
  };
}

Expected<std::string, StartError> plan_text(std::string_view profile, std::optional<std::string_view> smart_pool,
                                            std::optional<std::string_view> options) {
  // Passing false is the only difference from connection_plan, which runs the same inputs with
  // true.
  auto start = profile_start_config(profile, smart_pool, options, /*require_socket_protection=*/false);
  if (!start) return unexpected(start.error());
  return plan_document(start->plan);
}

}  // namespace

std::string plan_document(const ProfilePlan& plan) { return compact({{"ok", true}, {"plan", plan_json(plan)}}); }

std::string start_error_document(StartError error) {
  return compact({{"error", {{"code", start_error_code(error)}, {"message", start_error_message(error)}}},
                  {"ok", false}});
}

Expected<std::string, StartError> connection_plan_json(std::string_view profile,
                                                       std::optional<std::string_view> smart_pool,
                                                       std::string_view options) {
  return plan_text(profile, smart_pool, options);
}

Expected<std::string, StartError> profile_plan_json(std::string_view profile,
                                                    std::optional<std::string_view> smart_pool) {
  return plan_text(profile, smart_pool, std::nullopt);
}

Expected<ProfilePlan, StartError> connection_plan(std::string_view profile, std::optional<std::string_view> smart_pool,
                                                  std::string_view options) {
  auto start = profile_start_config(profile, smart_pool, options, /*require_socket_protection=*/true);
  if (!start) return unexpected(start.error());
  // Only the plan is returned; the start configuration computed alongside it is dropped.
  return std::move(start->plan);
}

}  // namespace qc::runtime
