#pragma once
// The rule pack's metadata block (a JSON object) as typed records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/expected.h"
#include "rulepack/rule_pack_error.h"

namespace qc::rulepack {

struct DnsServer {
  std::string type;
  std::string address;
};

struct DnsPolicy {
  std::string mode;
  std::uint32_t version = 0;
  std::string fakeIpRange;
  std::string ipv6Strategy;
  std::vector<DnsServer> localServers;
  std::vector<std::string> fakeIpBypassDomains;
  std::vector<std::string> fakeIpBypassSuffixes;
};

struct ClientRouting {
  std::uint32_t version = 0;
  std::vector<std::string> controlDomainSuffixes;
  std::vector<std::string> directDomainSuffixes;
  std::vector<std::string> localRuleSets;
  std::vector<std::string> blockRuleSets;
  std::vector<std::string> directRuleSets;
  std::vector<std::string> downloadRuleSets;
  std::vector<std::string> streamingRuleSets;
  std::vector<std::string> proxyRuleSets;
  std::vector<std::string> dnsDirectRuleSets;
  std::vector<std::string> dnsProxyRuleSets;
  std::vector<std::string> ruleSetNames;
};

struct RulePackMetadata {
  std::uint32_t schemaVersion = 0;
  std::string sourceContentHash;
  std::string sourceManifestSha256;
  std::map<std::string, std::string> sourceRuleJsonSha256;
  std::vector<std::string> ruleSetNames;
  ClientRouting clientRouting;
  DnsPolicy dnsPolicy;
};

// Reads exactly one JSON value (white space around it allowed) into the
// records: every listed key required, none twice, integers only 0..2^32-1,
// no other top-level key. Any refusal is Metadata.
Expected<RulePackMetadata, RulePackError> parse_metadata(std::string_view json);

// The fixed values and the rule-set name rules; a failure is Metadata.
Expected<void, RulePackError> validate_metadata(const RulePackMetadata& metadata);

}  // namespace qc::rulepack
