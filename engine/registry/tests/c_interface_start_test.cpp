// Starts through the C interface with the stand-in preparation: error
// documents, the protection callback reaching the preparation, status and stop.

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_connection.h"
#include "quorcore.h"

namespace qc::registry {
namespace {

using nlohmann::json;

// Builds a full start configuration from fixed values; candidateId carries the script name the
// fake preparation is given, such as "protect", "ready" or "fail:6".
std::string config_json(const std::string& script, bool require_protection) {
  json config = json::parse(R"({
    "endpointUri":"vless://x","serverAddress":"192.0.2.1:443","receiveBandwidthBps":0,
    "initialPaddingBytes":0,"requireSocketProtection":false,"startupWaitMs":2000,
    "timeout":{"connectMs":5000,"handshakeMs":5000,"idleMs":300000},
    "tun":{"mtu":1400,"packetChannelCapacity":256,"tcpChannelCapacity":128,"udpChannelCapacity":128,
           "tcpReceiveBufferBytes":65536,"tcpSendBufferBytes":65536,"maxTcpSessions":64,
           "maxUdpSessions":512,"udpSessionIdleMs":60000}})");
  config["candidateId"] = script;
  config["requireSocketProtection"] = require_protection;
  return config.dump();
}

// Counts the calls it receives and returns the current answer; context is the pointer the test
// passes with the callback.
struct Protection {
  int calls = 0;
  std::int32_t answer = 1;
  static std::int32_t callback(std::int32_t, void* context) {
    auto* self = static_cast<Protection*>(context);
    ++self->calls;
    return self->answer;
  }
};

// Returns the engine's end of a datagram socket pair and stores the other end in peer; returns -1
// and leaves peer unchanged when the pair cannot be made.
int engine_end(int& peer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  peer = fds[1];
  return fds[0];
}

// Parses a string returned by the interface and then frees it, including when it is null, which
// gives a null document.
json take(char* text) {
  json document = text ? json::parse(text) : json();
  qc_string_free(text);
  return document;
}

TEST(CInterfaceStartTest, ProtectionCallbackReachesThePreparation) {
  testing::install_fake_preparation(QV_ROUTER_PACK);
  Protection protection;
  int peer = -1;
  char* error = nullptr;
  std::uint64_t handle = qc_runtime_start_fd(config_json("protect", true).c_str(), engine_end(peer),
                                             &Protection::callback, &protection, &error);
  // Prints the error document when the start fails.
  ASSERT_NE(handle, 0u) << (error ? error : "");
  EXPECT_EQ(error, nullptr);
  // The "protect" script asks for protection once during the start.
  EXPECT_EQ(protection.calls, 1);
  auto status = take(qc_runtime_status_json(handle));
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["ok"], true);
  EXPECT_TRUE(qc_runtime_stop(handle));
  // The first stop unregisters the handle, so a second stop of it reports false.
  EXPECT_FALSE(qc_runtime_stop(handle));
  ::close(peer);

  protection.answer = 0;  // refused protection fails that candidate
  handle = qc_runtime_start_fd(config_json("protect", true).c_str(), engine_end(peer), &Protection::callback,
                               &protection, &error);
  // A failed start returns handle 0 and sets an error document instead.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(take(error)["error"]["code"], "connection_failed");
  ::close(peer);

  // Protection required and no callback offered.
  handle = qc_runtime_start_fd(config_json("ready", true).c_str(), engine_end(peer), nullptr, nullptr, &error);
  EXPECT_EQ(handle, 0u);
  // The whole document is checked, not only its code.
  EXPECT_EQ(take(error),
            (json{{"error", {{"code", "socket_protection_required"}, {"message", "platform socket protection is required"}}},
                  {"ok", false}}));
  ::close(peer);
}

TEST(CInterfaceStartTest, CancelledIdAndPreparationFailureDocuments) {
  testing::install_fake_preparation(QV_ROUTER_PACK);
  int peer = -1;
  char* error = nullptr;
  std::uint64_t handle =
      qc_runtime_start_fd(config_json("fail:6", false).c_str(), engine_end(peer), nullptr, nullptr, &error);
  EXPECT_EQ(handle, 0u);
  // The "fail:6" script makes the preparation fail with the error whose code is
  // exit_country_mismatch.
  EXPECT_EQ(take(error)["error"]["code"], "exit_country_mismatch");
  ::close(peer);

  // A failed start registers nothing: the next handle number is unknown too.
  EXPECT_EQ(take(qc_runtime_status_json(handle + 1))["error"]["code"], "invalid_handle");
}

}  // namespace
}  // namespace qc::registry
