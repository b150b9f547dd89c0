/*
 * Builds the configuration the daemon receives for a connection out of the account payload and the
 * user's wishes. connection_configuration() gets the profile and main candidate ids from the core
 * payload helpers, copies the smart pool as compact JSON, and adds the route mode, exit country
 * and real uid. It attaches the hash that downloaded_rule_pack_hash() finds in the support
 * directory. A missing rule pack only leaves the hash empty; the call fails only for a missing
 * connection or a profile or candidate error.
 */
#include "app/backend/connection/tunnel_configuration.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/backend/files/client_files.h"
#include "app/core/connection_payload.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace payload = quorvelin_core::connection_payload;

// Requires exactly 64 characters from 0-9 and a-f, so a hash in upper-case hex fails even when its
// length is right.
bool lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Strips blanks from both ends, so a hash file that ends in a newline still passes; an all-blank
// text gives an empty string.
std::string trim_ascii(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

UserWishes wishes_of(const ClientSession& session) { return {session.country_preference, session.route_mode.mode()}; }

std::optional<std::string> downloaded_rule_pack_hash(const std::filesystem::path& support_dir) {
  const auto rules = support_dir / "QuorCoreRules";
  std::ifstream in(rules / "current.sha256", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string hash = trim_ascii(text.str());
  if (!lower_hex_64(hash)) return std::nullopt;
  // Every failure here (no file, a read error, a malformed hash, no pack beside it) answers
  // nullopt; the error_code keeps the file check from throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(rules / (hash + ".qvr"), ec)) return std::nullopt;
  return hash;
}

quorvelin_core::Result<helper::Configuration> connection_configuration(const json& app_payload,
                                                                       const UserWishes& wishes) {
  using R = quorvelin_core::Result<helper::Configuration>;
  std::optional<std::string> hash;
  // The hash is looked up only when the support directory resolves; otherwise the configuration
  // goes out without one instead of failing.
  if (auto dir = app_support_dir(); dir.ok()) hash = downloaded_rule_pack_hash(dir.dir);

  const json* connection = nullptr;
  if (app_payload.is_object()) {
    if (auto it = app_payload.find("connection"); it != app_payload.end() && !it->is_null()) connection = &*it;
  }
  if (!connection) return R::failure("缺少连接配置");

  auto profile = payload::profile(*connection);
  if (!profile) return R::failure(profile.message());
  auto candidates = payload::main_candidate_ids(*connection, wishes.country.text());
  if (!candidates) return R::failure(candidates.message());

  helper::Configuration configuration;
  configuration.profile = std::move(profile.value());
  // Without a smartPool member the engine gets the text of an empty object.
  configuration.smart_pool = "{}";
  if (connection->is_object()) {
    // The engine reads the pool from text: it travels as compact JSON inside the configuration.
    if (auto it = connection->find("smartPool"); it != connection->end()) configuration.smart_pool = it->dump();
  }
  configuration.route_mode = wishes.route_mode;
  configuration.country_preference = wishes.country.text();
  configuration.exit_country = wishes.country;
  configuration.client_uid = static_cast<std::uint32_t>(::getuid());
  configuration.main_candidate_ids = std::move(candidates.value());
  configuration.rule_package_hash = std::move(hash);
  return R::success(std::move(configuration));
}

}  // namespace qv::app::connection
