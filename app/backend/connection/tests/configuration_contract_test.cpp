// What the application asks the daemon for, read with the daemon's own
// configuration reader: every payload, wish and rule pack gives a
// configuration the daemon takes without a fault, member for member, in the
// bytes the application has always sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "helper/protocol/configuration.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Sixty-four hex digits, the length of a SHA-256 hex digest. The test writes it as the contents of
// current.sha256 and as the stem of the pack file, and the recorded bytes carry it back as
// rulePackageHash.
const char* const kPackHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds an account payload with three lines and one direction, "jp", whose lineIds name jp-1
// twice. The recorded JP case expects mainCandidateIds ["jp-1","jp-2"], so a repeated id is sent
// once and the lowercase code matches the parsed "JP".
json payload_with(json smart_pool) {
  json connection = json::parse(R"({
      "lines": [{"id": "hk-1", "connectUri": "vless://u@hk.example:443?security=reality"},
                {"id": "jp-1", "connectUri": "vless://u@jp.example:443?security=reality"},
                {"id": "jp-2", "connectUri": "hysteria2://p@jp2.example:8443?sni=jp2.example"}],
      "directions": {"items": [{"countryCode": "jp", "lineIds": ["jp-1", "jp-2", "jp-1"]}]}})");
  // A discarded value is the mark for leaving smartPool out. Any other value is set, even an empty
  // object. Both an absent pool and an empty one are sent as the string "{}".
  if (!smart_pool.is_discarded()) connection["smartPool"] = std::move(smart_pool);
  return {{"connection", connection}};
}

// Only the first "@UID@" is replaced. Each recorded string holds the mark exactly once, in
// clientUID.
std::string with_uid(std::string text) {
  const std::string mark = "@UID@";
  text.replace(text.find(mark), mark.size(), std::to_string(::getuid()));
  return text;
}

TEST(ConfigurationContract, TheDaemonReadsWhatTheApplicationWrites) {
  account::testing::TempHome home;
  // A pack counts as present only when this directory holds current.sha256 and the matching .qvr
  // file. That alone decides whether rulePackageHash is written.
  const fs::path rules = home.support() / "QuorCoreRules";
  struct Case {
    const char* name;
    json payload;
    std::string country;
    std::string route_mode;
    bool pack;
    std::string recorded;  // the bytes the application has always sent, @UID@ its user id
  };
  // The pool mixes an escaped quote, a backslash, a non-ASCII letter and keys out of order. The
  // recorded string shows it re-serialised with keys sorted ("a" before "b", "note" before "tag")
  // and é kept as raw UTF-8, matching nlohmann's default dump.
  const json nested = json::parse(R"({"policyId":"p\"1","pools":[{"tag":"ai","note":"a\\b\u00e9"}],"weights":{"b":1,"a":2}})");
  const Case cases[] = {
      {"fastest, rule, no pack, no smart pool", payload_with(json(json::value_t::discarded)), "", "rule", false,
       R"({"clientUID":@UID@,"countryPreference":"","profile":"#quorvelin-candidate=hk-1\n#quorvelin-egress=hk-1\nvless://u@hk.example:443?security=reality\n#quorvelin-candidate=jp-1\n#quorvelin-egress=jp-1\nvless://u@jp.example:443?security=reality\n#quorvelin-candidate=jp-2\n#quorvelin-egress=jp-2\nhysteria2://p@jp2.example:8443?sni=jp2.example","routeMode":"rule","smartPool":"{}"})"},
      {"a country with candidates, global, a pack, nested smart pool", payload_with(nested), "JP", "global", true,
       R"({"clientUID":@UID@,"countryPreference":"JP","mainCandidateIds":["jp-1","jp-2"],"profile":"#quorvelin-candidate=hk-1\n#quorvelin-egress=hk-1\nvless://u@hk.example:443?security=reality\n#quorvelin-candidate=jp-1\n#quorvelin-egress=jp-1\nvless://u@jp.example:443?security=reality\n#quorvelin-candidate=jp-2\n#quorvelin-egress=jp-2\nhysteria2://p@jp2.example:8443?sni=jp2.example","routeMode":"global","rulePackageHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","smartPool":"{\"policyId\":\"p\\\"1\",\"pools\":[{\"note\":\"a\\\\bé\",\"tag\":\"ai\"}],\"weights\":{\"a\":2,\"b\":1}}"})"},
      {"an empty smart pool, a pack", payload_with(json::object()), "", "rule", true,
       R"({"clientUID":@UID@,"countryPreference":"","profile":"#quorvelin-candidate=hk-1\n#quorvelin-egress=hk-1\nvless://u@hk.example:443?security=reality\n#quorvelin-candidate=jp-1\n#quorvelin-egress=jp-1\nvless://u@jp.example:443?security=reality\n#quorvelin-candidate=jp-2\n#quorvelin-egress=jp-2\nhysteria2://p@jp2.example:8443?sni=jp2.example","routeMode":"rule","rulePackageHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","smartPool":"{}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no rules directory, so a pack written for one case cannot leak into
    // the next.
    fs::remove_all(rules);
    if (c.pack) {
      fs::create_directories(rules);
      // The file holds a trailing newline. The recorded hash has none, so the newline never
      // reaches the configuration.
      std::ofstream(rules / "current.sha256") << kPackHash << "\n";
      std::ofstream(rules / (std::string(kPackHash) + ".qvr")) << "pack";
    }
    // Both parses are dereferenced unchecked. The empty country "" must therefore parse to a
    // valid, empty code.
    const UserWishes wishes{*helper::CountryCode::parse(c.country), *helper::parse_route_mode(c.route_mode)};
    auto built = connection_configuration(c.payload, wishes);
    ASSERT_TRUE(built) << built.message();
    // dump() with no indent gives the compact bytes that go on the wire. These are compared
    // character for character, member order included.
    const std::string sent = helper::to_json(built.value()).dump();
    EXPECT_EQ(sent, with_uid(c.recorded));

    const helper::ConfigurationReading read = helper::read_configuration(json::parse(sent));
    ASSERT_EQ(read.fault, helper::ConfigurationFault::None);
    const helper::Configuration& daemon = read.configuration;
    EXPECT_EQ(daemon.exit_country.text(), c.country);
    // A country that has candidates is never marked unusable, and the shown preference equals the
    // wish.
    EXPECT_TRUE(daemon.unusable_country.empty());
    EXPECT_EQ(daemon.shown_country_preference(), c.country);
    EXPECT_EQ(helper::wire_name(daemon.route_mode), c.route_mode);
    EXPECT_EQ(daemon.client_uid, ::getuid());
    EXPECT_EQ(daemon.rule_package_hash.has_value(), c.pack);
    // mainCandidateIds is written only when a country is chosen. The fastest case has no such
    // member at all.
    EXPECT_EQ(daemon.main_candidate_ids.has_value(), !c.country.empty());
    const json pool = c.payload["connection"].value("smartPool", json(json::value_t::discarded));
    EXPECT_EQ(daemon.smart_pool, pool.is_discarded() ? std::string("{}") : pool.dump());
    // The daemon's writer must turn its own reading back into exactly the bytes the application
    // sent.
    EXPECT_EQ(helper::to_json(daemon).dump(), sent) << "written back by the daemon's writer: the same bytes";
  }
}

}  // namespace
}  // namespace qv::app::connection
