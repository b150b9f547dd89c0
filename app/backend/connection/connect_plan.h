#pragma once
// What the connect task takes from a fetched account payload, before anything
// reaches the helper daemon: the access check, the start configuration and
// the smart-pool policy of its connection. Every member is read by its type;
// one of another type counts as missing, so no payload can throw here.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/core/result.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "app/core/smart_pool.h"
#include "helper/protocol/configuration.h"

namespace qv::app::connection {

struct ConnectPlan {
  helper::Configuration configuration;
  quorvelin_core::smart_pool::SmartPoolPolicy policy;
};

// The refusal when "access"."enabled" is the boolean false: its
// "disabledReason" when that is a text, else the default text.
std::optional<std::string> access_refusal(const nlohmann::json& payload);

// The plan, or the message the connect fails with.
quorvelin_core::Result<ConnectPlan> plan_connect(const nlohmann::json& payload, const UserWishes& wishes);

}  // namespace qv::app::connection
