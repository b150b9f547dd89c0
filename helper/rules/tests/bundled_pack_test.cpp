#include "helper/rules/bundled_pack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/backend/rules/rule_routing.h"
#include "helper/rules/rule_store.h"
#include "quorcore.h"
#include "rulepack/lookups.h"
#include "rulepack/rule_pack.h"
#include QV_BUNDLED_DIGEST_HEADER

namespace qv::helper::rules {
namespace {

TEST(EmbeddedRulePack, SectionHoldsTheBuiltPackAndTheEngineAcceptsIt) {
  std::size_t size = 12345;
  const std::uint8_t* bytes = qv_bundled_rules(&size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_GE(size, kMinPackBytes);
  EXPECT_LE(size, kMaxPackBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), std::string("QVRULE1\0", 8));
  EXPECT_EQ(sha256_hex({bytes, size}), QV_BUNDLED_RULES_SHA256);
  EXPECT_EQ(qv_bundled_rules(nullptr), bytes);

  // The engine's own reader validates the pack as it would load it.
  const auto path = std::filesystem::temp_directory_path() / ("qv-bundled-" + std::to_string(::getpid()) + ".qvr");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  EXPECT_TRUE(qc_rule_package_validate(path.c_str()));
  std::filesystem::remove(path);
}

std::shared_ptr<const qc::rulepack::RulePack> embedded_pack() {
  const auto bytes = bundled_pack();
  auto pack = qc::rulepack::RulePack::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return pack ? *pack : nullptr;
}

// All 45 rule sets the application knows, in ascending byte order, and the
// application's built-in routing table, list for list, as the client routing.
TEST(EmbeddedRulePack, CarriesEveryRuleSetAndTheApplicationsRoutingTable) {
  const auto pack = embedded_pack();
  ASSERT_NE(pack, nullptr);
  std::vector<std::string> names = app::rules::rule_names();
  std::sort(names.begin(), names.end());  // std::string compares bytes
  ASSERT_EQ(names.size(), 45u);
  EXPECT_EQ(pack->metadata.ruleSetNames, names);

  const auto table = app::rules::RuleRouting::fallback();
  const auto& routing = pack->metadata.clientRouting;
  const std::pair<const std::vector<std::string>&, const std::vector<std::string>&> lists[] = {
      {routing.controlDomainSuffixes, table.control_domain_suffixes},
      {routing.directDomainSuffixes, table.direct_domain_suffixes},
      {routing.localRuleSets, table.local_rule_sets},
      {routing.blockRuleSets, table.block_rule_sets},
      {routing.directRuleSets, table.direct_rule_sets},
      {routing.downloadRuleSets, table.download_rule_sets},
      {routing.streamingRuleSets, table.streaming_rule_sets},
      {routing.proxyRuleSets, table.proxy_rule_sets},
      {routing.dnsDirectRuleSets, table.dns_direct_rule_sets},
      {routing.dnsProxyRuleSets, table.dns_proxy_rule_sets},
  };
  for (const auto& [carried, application] : lists) EXPECT_EQ(carried, application);
  // The pack's own list of names must equal its rule sets, so it is the sorted one.
  EXPECT_EQ(routing.ruleSetNames, names);
  std::vector<std::string> table_names = table.rule_set_names;
  std::sort(table_names.begin(), table_names.end());
  EXPECT_EQ(table_names, names);
  // Every rule set a category names exists, so the engine's router accepts the pack.
  for (const auto& [carried, application] : lists) {
    if (&carried == &routing.controlDomainSuffixes || &carried == &routing.directDomainSuffixes) continue;
    EXPECT_TRUE(qc::rulepack::mask_for_names(*pack, carried).has_value());
  }

  // What it was made from, by digest: the source list and the country database.
  const std::regex digest("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(pack->metadata.sourceContentHash, digest));
  EXPECT_TRUE(std::regex_match(pack->metadata.sourceManifestSha256, digest));
  ASSERT_EQ(pack->metadata.sourceRuleJsonSha256.size(), 2u);
  for (const auto& [file, sha256] : pack->metadata.sourceRuleJsonSha256) {
    EXPECT_TRUE(std::regex_match(sha256, digest)) << file;
  }
  EXPECT_TRUE(pack->metadata.sourceRuleJsonSha256.count("GeoIP.dat"));
}

// The rules the build takes from Debian: the local names and ranges, and the
// country ranges of China; nothing else matches.
TEST(EmbeddedRulePack, MatchesLocalNamesAndRangesAndChinasAddresses) {
  const auto pack = embedded_pack();
  ASSERT_NE(pack, nullptr);
  auto mask_of = [&](const char* name) {
    const std::string names[] = {name};
    auto mask = qc::rulepack::mask_for_names(*pack, names);
    return mask ? *mask : 0;
  };
  const std::uint64_t local = mask_of("acl-local");
  const std::uint64_t china = mask_of("acl-china-ip");
  ASSERT_NE(local, 0u);
  ASSERT_NE(china, 0u);

  struct AddressCase {
    const char* address;
    std::uint64_t mask;
  };
  const AddressCase addresses[] = {
      {"10.1.2.3", local},        {"100.64.0.1", local},      {"127.0.0.1", local},
      {"169.254.1.1", local},     {"172.31.255.254", local},  {"192.168.1.10", local},
      {"224.0.0.251", local},     {"255.255.255.255", local}, {"::1", local},
      {"fd00::1", local},         {"fe80::1", local},         {"ff02::fb", local},
      {"114.114.114.114", china}, {"223.5.5.5", china},       {"119.29.29.29", china},
      {"8.8.8.8", 0},             {"1.1.1.1", 0},             {"198.18.0.1", 0},
      {"172.32.0.1", 0},          {"2001:4860:4860::8888", 0},
  };
  for (const AddressCase& c : addresses) {
    SCOPED_TRACE(c.address);
    std::array<std::uint8_t, 16> v6{};
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, c.address, v4.data()) == 1) {
      EXPECT_EQ(qc::rulepack::match_ip(*pack, v4), c.mask);
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, v6.data()), 1);
      EXPECT_EQ(qc::rulepack::match_ip(*pack, v6), c.mask);
    }
  }

  struct NameCase {
    const char* name;
    std::uint64_t mask;
  };
  const NameCase names[] = {
      {"localhost", local}, {"printer.local", local}, {"nas.lan", local}, {"router.home.arpa", local},
      {"example.com", 0},   {"localhost.example", 0}, {"baidu.com", 0},
  };
  for (const NameCase& c : names) EXPECT_EQ(qc::rulepack::match_domain(*pack, c.name), c.mask) << c.name;

  // Large enough to hold a country's ranges, far below the format's limit.
  EXPECT_GT(pack->ipv4.size(), 1000u);
  EXPECT_LT(pack->ipv4.size(), 65536u);
}

}  // namespace
}  // namespace qv::helper::rules
