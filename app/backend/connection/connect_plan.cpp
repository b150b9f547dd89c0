/*
 * Turns a fetched account payload into a connect plan. The access check runs first, then the start
 * configuration is built from the payload and the user's wishes, and last the smart-pool policy is
 * read from the payload's "connection" member. The first failure becomes the plan's failure
 * message.
 */
#include "app/backend/connection/connect_plan.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

// Yields null both for a value that is not an object and for a missing key, so lookups can be
// chained without type checks.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> access_refusal(const json& payload) {
  // An "access" that is no object holds no "enabled": the account counts as enabled.
  const json* access = member(payload, "access");
  const json* enabled = access ? member(*access, "enabled") : nullptr;
  // Only a boolean false refuses: a missing "enabled", a non-boolean one such as the text "false",
  // or true all let the connect go on.
  if (!enabled || !enabled->is_boolean() || enabled->get<bool>()) return std::nullopt;
  // `access` is non-null here, because `enabled` was found inside it.
  const json* reason = member(*access, "disabledReason");
  return reason && reason->is_string() ? reason->get<std::string>() : std::string("暂无可用套餐，请刷新账户或订阅");
}

quorvelin_core::Result<ConnectPlan> plan_connect(const json& payload, const UserWishes& wishes) {
  using R = quorvelin_core::Result<ConnectPlan>;
  // The refusal is checked before the configuration, so a disabled account fails with its reason
  // even when its configuration could not be built.
  if (auto refusal = access_refusal(payload)) return R::failure(*refusal);
  auto configuration = connection_configuration(payload, wishes);
  if (!configuration) return R::failure(configuration.message());
  return R::success(ConnectPlan{std::move(configuration.value()),
                                quorvelin_core::smart_pool::SmartPoolPolicy::from_connection(member(payload, "connection"))});
}

}  // namespace qv::app::connection
