/*
 * Builds the capabilities JSON from one constant record: interface and engine versions, twelve
 * readiness flags and two protocol entries. record() creates the record once as a function-local
 * static, and capabilities_json walks it into an ordered document so keys appear in insertion
 * order: versions, the flags in array order, then the protocols array.
 */
#include "core/capabilities.h"

#include <array>
#include <vector>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qc::core {

namespace {

// Readiness of one outbound protocol; each field becomes one key of its JSON entry.
struct ProtocolCapabilities {
  std::string_view id;
  std::string_view transport;
  std::string_view profile;
  bool parser_ready;
  bool wire_codec_ready;
  bool security_handshake_ready;
  bool flow_ready;
  bool obfuscation_ready;
  bool runtime_ready;
  // Features this protocol does not offer, listed in order in unsupportedFeatures.
  std::vector<std::string_view> unsupported_features;
};

struct Capabilities {
  std::uint32_t abi_version;
  std::string_view core_version;
  // The engine-level readiness flags, in output order.
  std::array<std::pair<std::string_view, bool>, 12> flags;
  // One entry per protocol; the order here is the order of the JSON array.
  std::array<ProtocolCapabilities, 2> protocols;
};

// Initialised on first call; C++ makes that initialisation run once even with concurrent callers.
const Capabilities& record() {
  static const Capabilities capabilities{
      kAbiVersion,
      kCoreVersion,
      {{
          {"parserReady", true},
          {"runtimeContractsReady", true},
          {"profileRuntimeReady", true},
          {"relayChainReady", true},
          {"multiCandidateRaceReady", true},
          {"dynamicFailoverReady", true},
          {"ipv6TunReady", true},
          {"appCanaryIntegrated", true},
          {"globalCanaryReady", true},
          {"ruleRouterReady", true},
          {"deviceSoakReady", false},
          {"runtimeReady", false},
      }},
      {{
          {"vless-reality-vision", "tcp", "x25519-reality-vision", true, true, true, true, true, true,
           {"xhttp", "grpc", "post-quantum-reality"}},
          {"hysteria2", "quic-udp", "single-port-secure-tls", true, true, true, true, true, true,
           {"multi-port", "gecko", "ech", "realm"}},
      }},
  };
  return capabilities;
}

}  // namespace

std::string capabilities_json() {
  const Capabilities& caps = record();
  // ordered_json keeps insertion order; the plain json type would sort the keys instead.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["abiVersion"] = caps.abi_version;
  doc["coreVersion"] = caps.core_version;
  // Flags go at the top level, so a flag key must not clash with abiVersion, coreVersion or
  // protocols.
  for (const auto& [key, value] : caps.flags) doc[std::string(key)] = value;
  nlohmann::ordered_json protocols = nlohmann::ordered_json::array();
  for (const auto& p : caps.protocols) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = p.id;
    entry["transport"] = p.transport;
    entry["profile"] = p.profile;
    entry["parserReady"] = p.parser_ready;
    entry["wireCodecReady"] = p.wire_codec_ready;
    entry["securityHandshakeReady"] = p.security_handshake_ready;
    entry["flowReady"] = p.flow_ready;
    entry["obfuscationReady"] = p.obfuscation_ready;
    entry["runtimeReady"] = p.runtime_ready;
    nlohmann::ordered_json unsupported = nlohmann::ordered_json::array();
    for (auto feature : p.unsupported_features) unsupported.push_back(feature);
    entry["unsupportedFeatures"] = std::move(unsupported);
    protocols.push_back(std::move(entry));
  }
  doc["protocols"] = std::move(protocols);
  // dump() without an indent gives compact text with no spaces or line breaks.
  return doc.dump();
}

}  // namespace qc::core
