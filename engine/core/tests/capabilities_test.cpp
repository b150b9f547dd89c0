/*
 * Pins the capabilities document byte for byte: the expected JSON fixes every key, its order, each
 * value and the absence of white space, so any change to capabilities_json fails here. A second
 * pair of calls checks that the output is the same each time.
 */
#include "core/capabilities.h"

#include <gtest/gtest.h>

namespace qc::core {
namespace {

TEST(Capabilities, DocumentIsByteExactAndStable) {
  // The raw string pieces join with no separators, so the expected text is a single line.
  const std::string expected =
      R"({"abiVersion":1,"coreVersion":"0.1.0","parserReady":true,"runtimeContractsReady":true,)"
      R"("profileRuntimeReady":true,"relayChainReady":true,"multiCandidateRaceReady":true,)"
      R"("dynamicFailoverReady":true,"ipv6TunReady":true,"appCanaryIntegrated":true,)"
      R"("globalCanaryReady":true,"ruleRouterReady":true,"deviceSoakReady":false,"runtimeReady":false,)"
      R"("protocols":[{"id":"vless-reality-vision","transport":"tcp","profile":"x25519-reality-vision",)"
      R"("parserReady":true,"wireCodecReady":true,"securityHandshakeReady":true,"flowReady":true,)"
      R"("obfuscationReady":true,"runtimeReady":true,"unsupportedFeatures":["xhttp","grpc","post-quantum-reality"]},)"
      R"({"id":"hysteria2","transport":"quic-udp","profile":"single-port-secure-tls","parserReady":true,)"
      R"("wireCodecReady":true,"securityHandshakeReady":true,"flowReady":true,"obfuscationReady":true,)"
      R"("runtimeReady":true,"unsupportedFeatures":["multi-port","gecko","ech","realm"]}]})";
  EXPECT_EQ(capabilities_json(), expected);
  EXPECT_EQ(capabilities_json(), capabilities_json());
}

}  // namespace
}  // namespace qc::core
