// The update entry on running connections started with the engine's own
// preparation: what it answers before an update is planned. The descriptor
// is one end of a datagram socket pair; VLESS candidates without an egress
// check dial nothing, so no peer is needed.

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "registry/cancellations.h"
#include "registry/connections.h"
#include "registry/lifecycle.h"

namespace qc::registry {
namespace {

const std::string kUri =
    "vless://6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab@127.0.0.1:1?security=reality&flow=xtls-rprx-vision&type=tcp"
    "&sni=reality.test&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234&sid=0a1b";
// Rule-mode options that name the router pack the tests are built with.
const std::string kOptions = std::string(R"({"routeMode":"rule","rulePackagePath":")") + QV_ROUTER_PACK + "\"}";
// The profile's candidate and egress comment lines name a and a-egress, matching routed_config's
// one candidate.
const std::string kProfile = "#quorvelin-candidate=a\n#quorvelin-egress=a-egress\n" + kUri + "\n";

// Builds the exact compact failure JSON the entry returns; restartReason is added only for a
// non-empty reason, and the text is inserted unescaped.
std::string failure(const std::string& code, const std::string& message, const std::string& reason = "") {
  std::string error = R"({"error":{"code":")" + code + R"(","message":")" + message + "\"";
  if (!reason.empty()) error += R"(,"restartReason":")" + reason + "\"";
  return error + R"(},"ok":false})";
}

// Has no routing section, so the connection gets no routing control and every update on it answers
// restart_required.
runtime::StartConfig single_config() {
  runtime::StartConfig config;
  config.candidate_id = "a";
  config.endpoint_uri = kUri;
  config.server_address = "127.0.0.1:1";
  config.bootstrap_dns_servers = {"127.0.0.1"};
  config.startup_wait_ms = 3000;
  config.timeout = {5000, 5000, 300000};
  config.tun = {1400, 256, 128, 128, 65536, 65536, 64, 512, 60000};
  return config;
}

// The same settings plus candidate a in a single pool named main, which makes the connection
// routed.
runtime::StartConfig routed_config() {
  auto config = single_config();
  runtime::CandidateStartConfig a{"a", "a-egress", kUri, "127.0.0.1:1", {}, {}};
  config.candidates = {a};
  runtime::RoutingStartConfig routing;
  routing.route_mode = "rule";
  routing.rule_package_path = QV_ROUTER_PACK;
  routing.probe_domains = {"probe.example"};
  routing.pools = {runtime::PoolStartConfig{"main", {"a"}, {}, true}};
  config.routing = routing;
  return config;
}

// Returns 0 when the socket pair or the start fails; the peer end is closed at once because the
// connection never needs it.
std::uint64_t start(const runtime::StartConfig& config) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto handle = start_config_fd(config, fds[0], ProtectionCallback{}, contract::CancellationToken());
  ::close(fds[1]);
  return handle ? *handle : 0;
}

// The routing check comes before the profile, options and cancellation id are read, so garbage
// inputs still get unrouted_runtime; after stop the handle is unknown.
TEST(UpdateEntryTest, UnroutedConnectionNeedsARestartWhateverTheInputs) {
  const auto handle = start(single_config());
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(update_connection(handle, "not a profile", std::nullopt, "not json", 987654),
            failure("restart_required", "This change needs a new QuorCore connection", "unrouted_runtime"));
  EXPECT_TRUE(stop(handle));
  EXPECT_EQ(update_connection(handle, kProfile, std::nullopt, kOptions, 0),
            failure("invalid_handle", "QuorCore runtime handle is invalid"));
}

TEST(UpdateEntryTest, RoutedConnectionAnswersBeforeAnythingIsInstalled) {
  const auto handle = start(routed_config());
  ASSERT_NE(handle, 0u);
  const std::string invalid = failure("invalid_configuration", "QuorCore runtime configuration is invalid");

  // Cancellation id 987654 was never issued, so the lookup fails and the entry answers
  // invalid_configuration.
  EXPECT_EQ(update_connection(handle, kProfile, std::nullopt, kOptions, 987654), invalid);
  const auto id = new_start_cancellation();
  // A token that was issued but is already cancelled is reported before the update component runs.
  ASSERT_TRUE(cancel_start(id));
  EXPECT_EQ(update_connection(handle, kProfile, std::nullopt, kOptions, id),
            failure("cancelled", "QuorCore connection update was cancelled"));
  release_start_cancellation(id);

  // From here the update component answers: a profile with no candidate lines is unsupported.
  EXPECT_EQ(update_connection(handle, "# nothing here\n", std::nullopt, kOptions, 0),
            failure("unsupported_profile", "QuorCore has no supported direct candidate"));
  EXPECT_EQ(update_connection(handle, kProfile, std::nullopt, "{\"routeMode\":\"Global\"}", 0), invalid);
  // The profile's own tunnel settings are not the ones this connection was built with.
  EXPECT_EQ(update_connection(handle, kProfile, std::nullopt, kOptions, 0),
            failure("restart_required", "This change needs a new QuorCore connection", "tunnel_settings"));
  EXPECT_TRUE(stop(handle));
}

}  // namespace
}  // namespace qc::registry
