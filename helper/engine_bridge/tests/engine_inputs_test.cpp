/*
 * Table tests for make_engine_inputs, fed through read_configuration. They check which
 * configurations are refused and with which text, the exact options text for accepted ones, and
 * the order of the rule-pack and candidate checks. base() is the smallest configuration that
 * passes, and with() derives each case from it by setting one key or, for kAbsent, removing it.
 */
#include "helper/engine_bridge/engine_inputs.h"

#include <gtest/gtest.h>

#include "helper/errors/daemon_error.h"

namespace qv::helper {
namespace {

using nlohmann::json;

json base() { return {{"profile", "p"}, {"smartPool", ""}, {"routeMode", "rule"}, {"clientUID", 1000}}; }

// A discarded value marks removal. No parsed document holds one, so kAbsent cannot clash with a
// real value such as null.
json with(json c, const std::string& key, json value) {
  if (value.is_discarded()) {
    c.erase(key);
  } else {
    c[key] = std::move(value);
  }
  return c;
}

const json kAbsent = json::value_t::discarded;

std::string chooser_path(const Configuration&) { return "/var/lib/quorvelin/rules/x.qvr"; }

TEST(BridgeEngineInputs, ConfigurationChecksTable) {
  struct Case {
    const char* name;
    json configuration;
    std::string failure;  // "" passes
  };
  // The byte limits are probed at both edges: 524288 and 262144 bytes pass, and one more byte each
  // is refused. An empty smartPool passes, while a null or missing one is refused.
  const Case cases[] = {
      {"minimal", base(), ""},
      {"empty object", json::object(), "连接配置不完整"},
      {"not an object", json::array({1}), "连接配置不完整"},
      {"profile of 524288 bytes", with(base(), "profile", std::string(524288, 'x')), ""},
      {"profile of 524289 bytes", with(base(), "profile", std::string(524289, 'x')), "连接配置不完整"},
      {"empty profile", with(base(), "profile", ""), "连接配置不完整"},
      {"profile missing", with(base(), "profile", kAbsent), "连接配置不完整"},
      {"profile not text", with(base(), "profile", 5), "连接配置不完整"},
      {"smart pool of 262144 bytes", with(base(), "smartPool", std::string(262144, 'x')), ""},
      {"smart pool of 262145 bytes", with(base(), "smartPool", std::string(262145, 'x')), "连接配置不完整"},
      {"smart pool missing", with(base(), "smartPool", kAbsent), "连接配置不完整"},
      {"smart pool null", with(base(), "smartPool", nullptr), "连接配置不完整"},
      {"route mode global", with(base(), "routeMode", "global"), ""},
      {"route mode capitalised", with(base(), "routeMode", "Rule"), "连接配置不完整"},
      {"route mode missing", with(base(), "routeMode", kAbsent), "连接配置不完整"},
      {"empty candidate list", with(base(), "mainCandidateIds", json::array()), "所选地区没有可用线路"},
      {"candidate list with a number", with(base(), "mainCandidateIds", {"a", 1}), "所选地区没有可用线路"},
      {"candidate list as text", with(base(), "mainCandidateIds", "a"), "所选地区没有可用线路"},
      {"candidate list null", with(base(), "mainCandidateIds", nullptr), "所选地区没有可用线路"},
      {"country not text is ignored", with(base(), "countryPreference", 7), ""},
  };
  // A passing case that comes back without an exception must expect an empty failure. A
  // DaemonError is compared by text and by code 3001, so an unexpected refusal shows as a mismatch
  // against the empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      make_engine_inputs(read_configuration(c.configuration), chooser_path);
      EXPECT_EQ(c.failure, "");
    } catch (const DaemonError& error) {
      EXPECT_EQ(error.what(), c.failure);
      EXPECT_EQ(error.code(), 3001);
    }
  }
}

TEST(BridgeEngineInputs, OptionsDocumentTable) {
  struct Case {
    const char* name;
    json configuration;
    std::string options;
  };
  const std::string path = R"("rulePackagePath":"/var/lib/quorvelin/rules/x.qvr")";
  // The expected texts are whole dumps, so they pin the ascending key order and the given
  // candidate order: ["z","a"] stays ["z","a"]. The country is trimmed and upper-cased, so " us "
  // becomes "US", and a blank or empty one adds no key.
  const Case cases[] = {
      {"mode and pack only", base(), R"({"routeMode":"rule",)" + path + "}"},
      {"candidates first, in their order", with(base(), "mainCandidateIds", {"z", "a"}),
       R"({"mainCandidateIds":["z","a"],"routeMode":"rule",)" + path + "}"},
      {"country trimmed and upper-cased", with(base(), "countryPreference", " us "),
       R"({"mainExitCountryCode":"US","routeMode":"rule",)" + path + "}"},
      {"blank country adds nothing", with(base(), "countryPreference", " \t "), R"({"routeMode":"rule",)" + path + "}"},
      {"empty country adds nothing", with(base(), "countryPreference", ""), R"({"routeMode":"rule",)" + path + "}"},
      {"everything", with(with(base(), "countryPreference", "jp"), "mainCandidateIds", {"a"}),
       R"({"mainCandidateIds":["a"],"mainExitCountryCode":"JP","routeMode":"rule",)" + path + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineInputs inputs = make_engine_inputs(read_configuration(c.configuration), chooser_path);
    EXPECT_EQ(inputs.options, c.options);
    // profile and smartPool must pass through byte for byte.
    EXPECT_EQ(inputs.profile, c.configuration["profile"]);
    EXPECT_EQ(inputs.smart_pool, c.configuration["smartPool"]);
  }
}

TEST(BridgeEngineInputs, RulePackErrorsPassThroughAndComeBeforeTheCandidateCheck) {
  // The chooser's refusal must surface even though the empty candidate list would also be refused,
  // which shows that the chooser runs first.
  const auto refusing = [](const Configuration&) -> std::string { throw daemon_error("规则包归属无效"); };
  try {
    make_engine_inputs(read_configuration(with(base(), "mainCandidateIds", json::array())), refusing);
    FAIL() << "accepted";
  } catch (const DaemonError& error) {
    EXPECT_STREQ(error.what(), "规则包归属无效");
  }
  // The chooser sees the configuration as given (with its clientUID).
  json seen;
  // Serialising the chooser's argument shows that clientUID 1000 reaches it, so no field is
  // stripped before the chooser runs.
  make_engine_inputs(read_configuration(base()), [&](const Configuration& c) {
    seen = to_json(c);
    return std::string("/p");
  });
  EXPECT_EQ(seen["clientUID"], 1000);
}

}  // namespace
}  // namespace qv::helper
