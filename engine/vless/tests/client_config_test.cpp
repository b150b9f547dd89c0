// Configuration rules of the client, in the order they are checked.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace qc::vless::testing {
namespace {

// Accepts every socket it is handed, so a config that demands socket protection can be satisfied
// without any socket being refused.
class AlwaysProtect : public contract::SocketProtector {
 public:
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket) override { return {}; }
};

// A public key that from_endpoint accepts, as the "accepted" case shows; every case and later test
// starts from it.
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// Each case starts from the same accepted endpoint and options and changes one thing, or two when
// a case shows which rule is checked first; the config must then be accepted or refused with
// exactly the listed message.
TEST(VlessClientConfig, FromEndpointRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(core::VlessRealityVisionConfig&, VlessRealityVisionRuntimeOptions&)> change;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {"accepted", [](auto&, auto&) {}, nullptr},
      {"fingerprint case", [](auto& e, auto&) { e.fingerprint = "Chrome"; }, "the requested REALITY fingerprint is not supported"},
      {"fingerprint before user id",
       [](auto& e, auto&) {
         // This case breaks both the fingerprint and the user id, yet the fingerprint message is
         // expected, so the fingerprint rule runs before the user id rule.
         e.fingerprint = "firefox";
         e.user_id = core::SecretString(std::string_view("nope"));
       },
       "the requested REALITY fingerprint is not supported"},
      {"user id", [](auto& e, auto&) { e.user_id = core::SecretString(std::string_view("nope")); }, "VLESS user id is invalid"},
      {"public key", [](auto& e, auto&) { e.public_key = "short"; }, "REALITY server public key is invalid"},
      {"short id", [](auto& e, auto&) { e.short_id = "abc"; }, "REALITY short id is invalid"},
      {"no short id", [](auto& e, auto&) { e.short_id.reset(); }, nullptr},
      {"padding 16384", [](auto&, auto& o) { o.initial_padding_bytes = 16384; }, nullptr},
      {"padding 16385", [](auto&, auto& o) { o.initial_padding_bytes = 16385; },
       "VLESS REALITY Vision runtime configuration is invalid"},
      {"padding 0", [](auto&, auto& o) { o.initial_padding_bytes = 0; }, nullptr},
      {"server name 254", [](auto& e, auto&) { e.server_name = std::string(254, 'a'); },
       "VLESS REALITY Vision runtime configuration is invalid"},
      {"server name 253", [](auto& e, auto&) { e.server_name = std::string(253, 'a'); }, nullptr},
      {"server name empty", [](auto& e, auto&) { e.server_name.clear(); },
       "VLESS REALITY Vision runtime configuration is invalid"},
      {"server name non-ASCII", [](auto& e, auto&) { e.server_name = "b\xC3\xA4r.test"; },
       "VLESS REALITY Vision runtime configuration is invalid"},
      {"protection required", [](auto&, auto& o) { o.require_socket_protection = true; },
       "platform socket protection is required"},
      {"protection given",
       [](auto&, auto& o) {
         o.require_socket_protection = true;
         o.socket_protector = std::make_shared<AlwaysProtect>();
       },
       nullptr},
  };
  // Settings, endpoint and options are rebuilt for each case, so no case's change carries into the
  // next one.
  for (const auto& c : cases) {
    ClientSettings settings{.public_key = kKey};
    auto endpoint = endpoint_for(settings);
    auto options = options_for(443, settings);
    c.change(endpoint, options);
    auto config = VlessRealityVisionClientConfig::from_endpoint(endpoint, options);
    if (!c.text) {
      // gtest only builds the streamed message when the expectation fails, so error() is read only
      // on a refused config.
      EXPECT_TRUE(config) << c.name << ": " << config.error().message();
    } else {
      // ASSERT_FALSE ends the test on an accepted config before error() could be read from a value
      // that holds no error.
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().message(), c.text) << c.name;
    }
  }
}

// Fields changed after from_endpoint has accepted a config are checked again by validate() and by
// create(), which report the same message.
TEST(VlessClientConfig, ValidateAndCreateRepeatTheRules) {
  ClientSettings settings{.public_key = kKey};
  auto config = *VlessRealityVisionClientConfig::from_endpoint(endpoint_for(settings), options_for(443, settings));
  config.require_socket_protection = true;
  EXPECT_EQ(config.validate().error().message(), "platform socket protection is required");
  EXPECT_EQ(VlessRealityVisionClient::create(config).error().message(), "platform socket protection is required");
  config.require_socket_protection = false;
  config.initial_padding_bytes = 16385;
  // The same 16385-byte padding limit as in from_endpoint, this time checked through the error
  // kind.
  EXPECT_EQ(VlessRealityVisionClient::create(config).error().kind, VlessRealityVisionRuntimeError::Kind::InvalidConfiguration);
}

// The debug forms must not show the public key or the user id; "6f1c2d3e" is the first group of
// kUserId. The user id shows only as redacted, and the protector only as configured or not.
TEST(VlessClientConfig, DebugFormsHideSecrets) {
  ClientSettings settings{.public_key = kKey};
  auto options = options_for(443, settings);
  auto config = *VlessRealityVisionClientConfig::from_endpoint(endpoint_for(settings), options);
  std::string text = config.debug_string();
  EXPECT_NE(text.find("UserId([REDACTED])"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("6f1c2d3e"), std::string::npos);
  EXPECT_NE(text.find("socket_protector: None"), std::string::npos);
  options.socket_protector = std::make_shared<AlwaysProtect>();
  EXPECT_NE(options.debug_string().find("socket_protector: Some(\"configured\")"), std::string::npos);
  auto client = *VlessRealityVisionClient::create(config);
  EXPECT_NE(client->debug_string().find("ConnectionCounterSnapshot"), std::string::npos);
}

// Wrapped REALITY errors keep their detail after a colon, while a wrapped XUDP network error shows
// only the network error's own message.
TEST(VlessRuntimeError, MessagesOfWrappedErrors) {
  using E = VlessRealityVisionRuntimeError;
  EXPECT_EQ(E(E::Kind::XudpStreamClosed).message(), "VLESS XUDP stream closed unexpectedly");
  EXPECT_EQ(E(E::Kind::XudpConsumerClosed).message(), "VLESS XUDP response consumer is closed");
  EXPECT_EQ(E(E::Kind::ResponsePrefixTooLarge).message(), "VLESS response prefix exceeds the safe limit");
  EXPECT_EQ(E(reality::RealityError(reality::RealityErrorKind::TlsProtocol, "decode error")).message(),
            "REALITY TLS protocol processing failed: decode error");
  EXPECT_EQ(E(XudpError{XudpError::Kind::Network, contract::NetworkContractError::InvalidPort}).message(),
            "target port is invalid");
}

}  // namespace
}  // namespace qc::vless::testing
