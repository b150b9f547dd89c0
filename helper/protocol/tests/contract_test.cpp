// The connection contract's types against the JSON that travels between the
// application and the daemon: recorded texts read and written back byte for
// byte, and the one reading of a requested country.
#include <gtest/gtest.h>

#include "helper/protocol/configuration.h"
#include "helper/protocol/country_code.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/route_mode.h"
#include "helper/protocol/tunnel_phase.h"
#include "helper/protocol/tunnel_state.h"
#include "helper/protocol/update_outcome.h"

namespace qv::helper {
namespace {

using nlohmann::json;

TEST(CountryCode, TrimAndUpper) {
  struct Case {
    std::string in, trimmed, requested;
  };
  const Case cases[] = {
      {" us ", "us", "US"},
      {"\tjp\t", "jp", "JP"},
      {"\u2003de\u202f", "de", "DE"},
      {"\nus\n", "\nus\n", "\nUS\n"},
      {"   ", "", ""},
      {"", "", ""},
      {"straße", "straße", "STRAßE"},  // ASCII rule: no "SS"
      {" a b ", "a b", "A B"},
      {"\xff us", "\xff us", "\xff US"},  // invalid bytes are not blanks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_blanks(c.in), c.trimmed);
    EXPECT_EQ(CountryCode::normalise(c.in), c.requested);
  }
}

TEST(CountryCode, OneReadingOfEveryRequestedCountry) {
  struct Case {
    std::string in;
    std::optional<std::string> code;  // nullopt: no country code
  };
  const Case cases[] = {
      {"", ""},
      {"US", "US"},
      {"us", "US"},
      {" us ", "US"},
      {"\tjp\t", "JP"},
      {"\u2003de\u202f", "DE"},
      {"\u3000fr\u00a0", "FR"},
      {"   ", ""},
      {" \t\u3000", ""},
      {"\nus\n", std::nullopt},  // a line break is no blank
      {"us\r", std::nullopt},
      {"usa", std::nullopt},
      {"u", std::nullopt},
      {" a b ", std::nullopt},
      {"u1", std::nullopt},
      {"straße", std::nullopt},
      {"\u00fcs", std::nullopt},    // only "a"-"z" change
      {"\xff us", std::nullopt},
      {"\u200bus", std::nullopt},   // a zero-width space is no blank
      {std::string("u\0s", 3), std::nullopt},
      {"\U0001F1FA\U0001F1F8", std::nullopt},  // a flag is no code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto parsed = CountryCode::parse(c.in);
    ASSERT_EQ(parsed.has_value(), c.code.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->text(), *c.code);
      EXPECT_EQ(parsed->empty(), c.code->empty());
      EXPECT_EQ(CountryCode::parse(parsed->text()), parsed) << "a code reads as itself";
    }
  }
}

TEST(ContractNames, WireNamesReadBack) {
  for (RouteMode mode : {RouteMode::Rule, RouteMode::Global}) EXPECT_EQ(parse_route_mode(wire_name(mode)), mode);
  EXPECT_EQ(wire_name(RouteMode::Rule), "rule");
  EXPECT_EQ(wire_name(RouteMode::Global), "global");
  for (std::string_view bad : {"", "Rule", " rule", "direct", "GLOBAL"}) EXPECT_FALSE(parse_route_mode(bad)) << bad;

  const std::pair<TunnelPhase, std::string_view> phases[] = {
      {TunnelPhase::Stopped, "stopped"},          {TunnelPhase::Preparing, "preparing"},
      {TunnelPhase::Authorizing, "authorizing"},  {TunnelPhase::Connecting, "connecting"},
      {TunnelPhase::Connected, "connected"},      {TunnelPhase::Disconnecting, "disconnecting"},
      {TunnelPhase::Failed, "failed"},            {TunnelPhase::Unavailable, "unavailable"},
  };
  for (const auto& [phase, name] : phases) {
    EXPECT_EQ(wire_name(phase), name);
    EXPECT_EQ(parse_tunnel_phase(name), phase);
  }
  EXPECT_FALSE(parse_tunnel_phase("idle"));
  EXPECT_FALSE(parse_tunnel_phase("Connected"));

  const std::pair<std::string_view, RequestAction> actions[] = {
      {"ping", RequestAction::Ping},
      {"status", RequestAction::Status},
      {"stop", RequestAction::Stop},
      {"start", RequestAction::Start},
      {"configure", RequestAction::Configure},
      {"set_route_mode", RequestAction::SetRouteMode},
      {"update_connection", RequestAction::UpdateConnection},
      {"Start", RequestAction::Unknown},
      {"", RequestAction::Unknown},
      {"vpn_status", RequestAction::Unknown},
  };
  for (const auto& [name, action] : actions) {
    EXPECT_EQ(parse_action(name), action) << name;
    EXPECT_EQ(request_action(json{{"action", name}}), action) << name;
  }
  EXPECT_FALSE(request_action(json{{"action", 1}}));
  EXPECT_FALSE(request_action(json{{"mode", "rule"}}));
  EXPECT_FALSE(request_action(json::array({"ping"})));
}

// What the application sends, as recorded from its helper channel.
constexpr const char* kRecordedConfigurations[] = {
    R"({"clientUID":1000,"countryPreference":"","profile":"vless://a","routeMode":"rule","smartPool":"{}"})",
    R"({"clientUID":1000,"countryPreference":"JP","mainCandidateIds":["jp-1","jp-2"],"profile":"vless://a","routeMode":"global","rulePackageHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","smartPool":"{\"pools\":[]}"})",
    R"({"countryPreference":" us ","profile":"p","routeMode":"rule","smartPool":""})",
    R"({"countryPreference":7,"profile":"p","routeMode":"rule","smartPool":""})",
    R"({"profile":"p","routeMode":"global","smartPool":""})",
};

TEST(Configuration, RecordedConfigurationsReadAndWriteTheSameBytes) {
  for (const char* text : kRecordedConfigurations) {
    SCOPED_TRACE(text);
    const ConfigurationReading reading = read_configuration(json::parse(text));
    ASSERT_EQ(reading.fault, ConfigurationFault::None);
    EXPECT_EQ(to_json(reading.configuration).dump(), text);
  }
  const Configuration jp = read_configuration(json::parse(kRecordedConfigurations[1])).configuration;
  EXPECT_EQ(jp.exit_country.text(), "JP");
  EXPECT_EQ(jp.route_mode, RouteMode::Global);
  EXPECT_EQ(jp.client_uid, 1000u);
  EXPECT_EQ(jp.main_candidate_ids, (std::vector<std::string>{"jp-1", "jp-2"}));

  const Configuration spaced = read_configuration(json::parse(kRecordedConfigurations[2])).configuration;
  EXPECT_EQ(spaced.exit_country.text(), "US");
  EXPECT_EQ(spaced.shown_country_preference(), " us ");  // the state shows what was sent
  EXPECT_EQ(spaced.requested_exit_country(), "US");

  const Configuration number = read_configuration(json::parse(kRecordedConfigurations[3])).configuration;
  EXPECT_TRUE(number.exit_country.empty());
  EXPECT_EQ(number.shown_country_preference(), 7);
  EXPECT_EQ(read_configuration(json::parse(kRecordedConfigurations[4])).configuration.shown_country_preference(), "");
}

TEST(Configuration, FaultsInTheOrderTheDaemonReportsThem) {
  const json base = {{"profile", "p"}, {"smartPool", ""}, {"routeMode", "rule"}};
  const auto with = [&base](const char* key, json value) {
    json c = base;
    c[key] = std::move(value);
    return c;
  };
  const auto without = [&base](const char* key) {
    json c = base;
    c.erase(key);
    return c;
  };
  struct Case {
    const char* name;
    json configuration;
    ConfigurationFault fault;
  };
  const Case cases[] = {
      {"not an object", json::array(), ConfigurationFault::Incomplete},
      {"empty object", json::object(), ConfigurationFault::Incomplete},
      {"no profile", without("profile"), ConfigurationFault::Incomplete},
      {"empty profile", with("profile", ""), ConfigurationFault::Incomplete},
      {"profile at the limit", with("profile", std::string(kMaxProfileBytes, 'p')), ConfigurationFault::None},
      {"profile over the limit", with("profile", std::string(kMaxProfileBytes + 1, 'p')),
       ConfigurationFault::Incomplete},
      {"profile not text", with("profile", 1), ConfigurationFault::Incomplete},
      {"no smart pool", without("smartPool"), ConfigurationFault::Incomplete},
      {"smart pool at the limit", with("smartPool", std::string(kMaxSmartPoolBytes, 's')), ConfigurationFault::None},
      {"smart pool over the limit", with("smartPool", std::string(kMaxSmartPoolBytes + 1, 's')),
       ConfigurationFault::Incomplete},
      {"smart pool as object", with("smartPool", json::object()), ConfigurationFault::Incomplete},
      {"no route mode", without("routeMode"), ConfigurationFault::Incomplete},
      {"unknown route mode", with("routeMode", "direct"), ConfigurationFault::Incomplete},
      {"route mode not text", with("routeMode", true), ConfigurationFault::Incomplete},
      {"empty candidate list", with("mainCandidateIds", json::array()), ConfigurationFault::NoLinesForRegion},
      {"candidate not text", with("mainCandidateIds", {"a", 1}), ConfigurationFault::NoLinesForRegion},
      {"candidates not a list", with("mainCandidateIds", "a"), ConfigurationFault::NoLinesForRegion},
      {"candidate list null", with("mainCandidateIds", nullptr), ConfigurationFault::NoLinesForRegion},
      {"incomplete before candidates", json{{"profile", "p"}, {"smartPool", ""}, {"mainCandidateIds", json::array()}},
       ConfigurationFault::Incomplete},
      {"country that is no code still reads", with("countryPreference", "usa"), ConfigurationFault::None},
      {"hash not text is ignored", with("rulePackageHash", 5), ConfigurationFault::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_configuration(c.configuration).fault, c.fault) << c.name;
  }
  const Configuration usa = read_configuration(with("countryPreference", " usa ")).configuration;
  EXPECT_TRUE(usa.exit_country.empty());
  EXPECT_EQ(usa.unusable_country, "USA");
  EXPECT_EQ(usa.requested_exit_country(), "USA");

  // A user id that is no unsigned 32-bit number is not taken.
  for (const json& uid : {json(-1), json(4294967296ull), json("1000"), json(1.5)})
    EXPECT_FALSE(read_configuration(with("clientUID", uid)).configuration.client_uid) << uid;
}

// Tunnel states as the daemon sends them (bodies without the envelope) and
// the application's own controller states.
constexpr const char* kRecordedStates[] = {
    R"({"connected":false,"connecting":false,"engine":"quorcore","status":"stopped"})",
    R"({"connected":false,"connecting":true,"engine":"quorcore","error":"","status":"connecting"})",
    R"({"activeCandidateId":"a","connected":true,"connecting":false,"coreReady":true,"coreVersion":"QuorCore 206","countryPreference":"","engine":"quorcore","exitCountryCode":"DE","generation":3,"quorCoreSocketBinding":{"failedBindings":0,"interfaceIndex":1,"interfaceName":"lo","lastFailure":"","successfulBindings":4},"routeMode":"rule","sample":{"downloadBytes":10,"interface":"qv0","uploadBytes":20},"status":"connected","tcpPolicyBlocks":0,"tcpSessionFailures":0})",
    R"({"activeCandidateId":"a","connected":false,"connecting":true,"countryPreference":" jp ","engine":"quorcore","error":"","exitCountryCode":null,"routeMode":"global","status":"connecting"})",
    R"({"connected":false,"connecting":false,"engine":"quorcore","error":"QuorCore 未完成出口验证","status":"failed"})",
    R"({"connected":false,"connecting":false,"engine":"quorcore","status":"disconnecting"})",
    R"({"connected":false,"connecting":false,"egressMessage":"VPN 服务未运行","engine":"quorcore","error":"VPN 服务未运行","networkClean":false,"ok":true,"status":"unavailable"})",
    R"({"connected":false,"connecting":true,"egressMessage":"正在准备 VPN","engine":"quorcore","error":"","networkClean":false,"ok":true,"status":"authorizing"})",
    // Members of an unexpected type or an unknown status stay as they came.
    R"({"connected":"yes","connecting":false,"engine":"quorcore","error":5,"status":"idle"})",
};

TEST(TunnelState, RecordedStatesReadAndWriteTheSameBytes) {
  for (const char* text : kRecordedStates) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_json(parse_tunnel_state(json::parse(text))).dump(), text);
  }
  const TunnelState connected = parse_tunnel_state(json::parse(kRecordedStates[2]));
  EXPECT_EQ(connected.phase, TunnelPhase::Connected);
  EXPECT_TRUE(connected.connected);
  EXPECT_FALSE(connected.error);
  EXPECT_EQ(connected.route_mode, "rule");
  EXPECT_EQ(connected.details["exitCountryCode"], "DE");
  EXPECT_FALSE(connected.details.contains("status"));

  const TunnelState odd = parse_tunnel_state(json::parse(kRecordedStates[8]));
  EXPECT_EQ(odd.phase, TunnelPhase::Stopped);
  EXPECT_FALSE(odd.connected);
}

TEST(TunnelState, LayingOverLetsTheNewValuesWin) {
  TunnelState state = parse_tunnel_state(json::parse(kRecordedStates[2]));
  state.lay_over({{"exitCountryCode", "FR"}, {"routeMode", "global"}, {"generation", 4}});
  const json written = to_json(state);
  EXPECT_EQ(written["exitCountryCode"], "FR");
  EXPECT_EQ(written["routeMode"], "global");
  EXPECT_EQ(written["generation"], 4);
  EXPECT_EQ(written["status"], "connected");

  // A member that did not read, then reads: the field takes over.
  TunnelState odd = parse_tunnel_state(json{{"error", 5}});
  odd.lay_over({{"error", "x"}});
  EXPECT_EQ(to_json(odd)["error"], "x");
  EXPECT_EQ(to_json(TunnelState{}).dump(),
            R"({"connected":false,"connecting":false,"engine":"quorcore","status":"stopped"})");
}

TEST(UpdateOutcome, WritesAndReadsUpdateConnection) {
  EXPECT_EQ(to_json(UpdateOutcome::applied({{"activeCandidateId", "b"}})).dump(),
            R"({"code":"","message":"","ok":true})");
  EXPECT_EQ(to_json(UpdateOutcome::failed("cancelled", "连接操作已取消")).dump(),
            R"({"code":"cancelled","message":"连接操作已取消","ok":false})");
  const auto read = parse_update_outcome(json::parse(R"({"code":"restart_required","message":"m","ok":false})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ok);
  EXPECT_EQ(read->code, "restart_required");
  EXPECT_EQ(read->message, "m");
  const auto bare = parse_update_outcome(json{{"ok", true}, {"code", 1}});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ok);
  EXPECT_EQ(bare->code, "");
  for (const json& bad : {json(nullptr), json::array(), json{{"ok", "true"}}, json{{"code", ""}}})
    EXPECT_FALSE(parse_update_outcome(bad)) << bad;
}

}  // namespace
}  // namespace qv::helper
