// The connection contract's types against the JSON that travels between the
// application and the daemon: recorded texts read and written back byte for
// byte, and the one reading of a requested country.
#include <gtest/gtest.h>

#include "helper/protocol/configuration.h"
#include "helper/protocol/country_code.h"
#include "helper/protocol/daemon_reply.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/request.h"
#include "helper/protocol/route_mode.h"
#include "helper/protocol/tunnel_phase.h"
#include "helper/protocol/tunnel_state.h"
#include "helper/protocol/update_outcome.h"

namespace qv::helper {
namespace {

using nlohmann::json;

// trim_blanks removes leading and trailing blanks, which include the wide Unicode spaces shown but
// not line breaks; normalise trims the same way and upper-cases only ASCII a to z.
TEST(CountryCode, TrimAndUpper) {
  struct Case {
    std::string in, trimmed, requested;
  };
  // Worked rows: " us " trims to "us" and normalises to "US"; "\nus\n" keeps its line breaks and
  // only the letters change; an inner space stays; a leading byte that is not valid UTF-8 is no
  // blank, so nothing at the front is trimmed.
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
    // ASSERT stops this case before c.code is dereferenced when presence differs.
    ASSERT_EQ(parsed.has_value(), c.code.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->text(), *c.code);
      EXPECT_EQ(parsed->empty(), c.code->empty());
      // A parsed code parses again to itself, the same rule the fuzz target checks on arbitrary
      // input.
      EXPECT_EQ(CountryCode::parse(parsed->text()), parsed) << "a code reads as itself";
      // from_code takes a code already in canonical form and gives the same value as parse.
      EXPECT_EQ(CountryCode::from_code(parsed->text()), parsed);
    }
  }
  // Made from a code as it is: nothing trimmed, nothing folded.
  for (std::string_view bad : {" US", "us", "Us", "USA", "U", "\tJP", "1A"}) EXPECT_FALSE(CountryCode::from_code(bad)) << bad;
  // from_code refused every spelling that parse would have had to trim or upper-case; only the
  // canonical form, such as "JP", or the empty text is accepted.
  EXPECT_EQ(CountryCode::from_code("JP")->text(), "JP");
  // The empty text is a valid code: from_code gives one, and it reports empty.
  EXPECT_TRUE(CountryCode::from_code("")->empty());
}

// Each enum's wire names read back through its parser, and the parsers take no other spelling: a
// wrong case, surrounding whitespace and unknown names are all refused.
TEST(ContractNames, WireNamesReadBack) {
  for (RouteMode mode : {RouteMode::Rule, RouteMode::Global}) EXPECT_EQ(parse_route_mode(wire_name(mode)), mode);
  EXPECT_EQ(wire_name(RouteMode::Rule), "rule");
  EXPECT_EQ(wire_name(RouteMode::Global), "global");
  for (std::string_view bad : {"", "Rule", " rule", "direct", "GLOBAL"}) EXPECT_FALSE(parse_route_mode(bad)) << bad;

  // Each phase is paired with its one spelling, and the loop checks both directions.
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
  // Neither a name outside the list nor a capitalised one reads as a phase.
  EXPECT_FALSE(parse_tunnel_phase("idle"));
  EXPECT_FALSE(parse_tunnel_phase("Connected"));

  // parse_action maps any name it does not know, a wrong case or the empty text included, to
  // RequestAction::Unknown rather than failing.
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
    // request_action reads the "action" member of an object and agrees with parse_action on every
    // name.
    EXPECT_EQ(request_action(json{{"action", name}}), action) << name;
  }
  // A non-text action, a missing action or a value that is not an object gives an empty result,
  // which differs from the Unknown that an unrecognised name gives.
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

// Each recording reads without fault and writes back to identical text: keys are written sorted,
// absent optional members stay absent, and a number in countryPreference is written back as a
// number.
TEST(Configuration, RecordedConfigurationsReadAndWriteTheSameBytes) {
  for (const char* text : kRecordedConfigurations) {
    SCOPED_TRACE(text);
    const ConfigurationReading reading = read_configuration(json::parse(text));
    ASSERT_EQ(reading.fault, ConfigurationFault::None);
    EXPECT_EQ(to_json(reading.configuration).dump(), text);
  }
  // Recording 1 carries every optional member, and each comes out typed.
  const Configuration jp = read_configuration(json::parse(kRecordedConfigurations[1])).configuration;
  EXPECT_EQ(jp.exit_country.text(), "JP");
  EXPECT_EQ(jp.route_mode, RouteMode::Global);
  EXPECT_EQ(jp.client_uid, 1000u);
  EXPECT_EQ(jp.main_candidate_ids, (std::vector<std::string>{"jp-1", "jp-2"}));

  // Recording 2: the exit country is read trimmed and upper-cased, while the shown preference
  // keeps the text as sent, spaces included.
  const Configuration spaced = read_configuration(json::parse(kRecordedConfigurations[2])).configuration;
  EXPECT_EQ(spaced.exit_country.text(), "US");
  EXPECT_EQ(spaced.shown_country_preference(), " us ");  // the state shows what was sent
  EXPECT_EQ(spaced.requested_exit_country(), "US");

  // Recording 3 sends a number: no exit country is read, but the number is still shown back as it
  // came.
  const Configuration number = read_configuration(json::parse(kRecordedConfigurations[3])).configuration;
  EXPECT_TRUE(number.exit_country.empty());
  EXPECT_EQ(number.shown_country_preference(), 7);
  // Recording 4 has no countryPreference member: the shown preference is the empty text, though,
  // as the round trip above shows, no such member is written.
  EXPECT_EQ(read_configuration(json::parse(kRecordedConfigurations[4])).configuration.shown_country_preference(), "");
}

// The required members (profile, smartPool, routeMode) are checked first, each failing as
// Incomplete; the candidate list is checked after them and fails as NoLinesForRegion; optional
// members of the wrong type cause no fault.
TEST(Configuration, FaultsInTheOrderTheDaemonReportsThem) {
  // The smallest configuration that reads without fault; each case adds, replaces or removes one
  // member of it.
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
  // The byte limits are inclusive: exactly kMaxProfileBytes or kMaxSmartPoolBytes reads, and one
  // more byte is Incomplete. A mainCandidateIds that is present but empty, holds a non-text entry,
  // is not a list or is null gives NoLinesForRegion; the case without routeMode shows that
  // Incomplete is reported first.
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
  // A country that is no code leaves exit_country empty but keeps the normalised text in
  // unusable_country, which requested_exit_country then gives: " usa " becomes "USA".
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

// Each recording, members of an unexpected type and an unknown status included, writes back to
// identical text.
TEST(TunnelState, RecordedStatesReadAndWriteTheSameBytes) {
  for (const char* text : kRecordedStates) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_json(parse_tunnel_state(json::parse(text))).dump(), text);
  }
  // In the connected recording, status is taken into phase and no longer appears in details, while
  // members such as exitCountryCode stay in details.
  const TunnelState connected = parse_tunnel_state(json::parse(kRecordedStates[2]));
  EXPECT_EQ(connected.phase, TunnelPhase::Connected);
  EXPECT_TRUE(connected.connected);
  EXPECT_FALSE(connected.error);
  EXPECT_EQ(connected.route_mode, "rule");
  EXPECT_EQ(connected.details["exitCountryCode"], "DE");
  EXPECT_FALSE(connected.details.contains("status"));

  // What the application reads of the reported mode and country: texts only;
  // another type stays in the state as it came and reads as none.
  struct Reported {
    const char* text;
    const char* mode;
    const char* country;
  };
  // route_mode_text and country_preference_text point to a text only when the member is a JSON
  // string: the empty string counts, while null, a number, an array, an object or no member gives
  // nullptr.
  const Reported reported[] = {
      {R"({"routeMode":"global","countryPreference":"jp"})", "global", "jp"},
      {R"({"routeMode":"","countryPreference":""})", "", ""},
      {R"({"routeMode":1,"countryPreference":null})", nullptr, nullptr},
      {R"({"routeMode":["rule"],"countryPreference":{"code":"JP"}})", nullptr, nullptr},
      {R"({})", nullptr, nullptr},
  };
  for (const auto& r : reported) {
    SCOPED_TRACE(r.text);
    const TunnelState state = parse_tunnel_state(json::parse(r.text));
    const std::string* mode = state.route_mode_text();
    const std::string* country = state.country_preference_text();
    // The pointers are turned into optionals so the comparison is between texts, not addresses.
    EXPECT_EQ(mode ? std::optional<std::string>(*mode) : std::nullopt,
              r.mode ? std::optional<std::string>(r.mode) : std::nullopt);
    EXPECT_EQ(country ? std::optional<std::string>(*country) : std::nullopt,
              r.country ? std::optional<std::string>(r.country) : std::nullopt);
  }

  // Recording 8: the unknown status "idle" reads as Stopped and the text "yes" as not connected,
  // yet both are written back unchanged, as the loop above checked.
  const TunnelState odd = parse_tunnel_state(json::parse(kRecordedStates[8]));
  EXPECT_EQ(odd.phase, TunnelPhase::Stopped);
  EXPECT_FALSE(odd.connected);
}

// lay_over merges an object into a state that was already read: the given members replace the read
// ones, and the others, such as status, stay.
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
  // A default TunnelState writes the minimal stopped state, the same bytes as recording 0.
  EXPECT_EQ(to_json(TunnelState{}).dump(),
            R"({"connected":false,"connecting":false,"engine":"quorcore","status":"stopped"})");
}

// UpdateOutcome is what the daemon writes for an update, and read_update_report is the
// application's reading; the round trip keeps applied, code and message.
TEST(UpdateOutcome, WrittenByTheDaemonReadByTheApplication) {
  // applied() writes an empty code and message with ok true; the member passed to it does not
  // appear in this object.
  EXPECT_EQ(to_json(UpdateOutcome::applied({{"activeCandidateId", "b"}})).dump(),
            R"({"code":"","message":"","ok":true})");
  EXPECT_EQ(to_json(UpdateOutcome::failed("cancelled", "连接操作已取消")).dump(),
            R"({"code":"cancelled","message":"连接操作已取消","ok":false})");
  for (const UpdateOutcome& written : {UpdateOutcome::applied(), UpdateOutcome::failed("restart_required", "m")}) {
    const UpdateReport read = read_update_report(to_json(written));
    EXPECT_EQ(read.applied, written.ok);
    EXPECT_EQ(read.code, written.code);
    EXPECT_EQ(read.message, written.message);
  }

  // What another build might send: only the boolean true applies, and a code
  // or message that is no text is none.
  struct Case {
    const char* member;
    bool applied;
    std::optional<std::string> code;
    std::string message;
  };
  // Only the boolean true applies: "true" and 1 do not. A missing or non-text code reads as
  // nullopt, while an empty text code stays ""; a non-text message reads as "". A value that is
  // not an object reads as nothing applied.
  const Case cases[] = {
      {R"({"ok":true})", true, std::nullopt, ""},
      {R"({"ok":"true","code":"exit_country_mismatch","message":"m"})", false, "exit_country_mismatch", "m"},
      {R"({"ok":false,"code":""})", false, "", ""},
      {R"({"ok":false,"code":7,"message":"x"})", false, std::nullopt, "x"},
      {R"({"code":"not_running"})", false, "not_running", ""},
      {R"({"ok":1,"message":5})", false, std::nullopt, ""},
      {"null", false, std::nullopt, ""},
      {"[true]", false, std::nullopt, ""},
      {R"("ok")", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const UpdateReport read = read_update_report(json::parse(c.member));
    EXPECT_EQ(read.applied, c.applied);
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.message, c.message);
  }
}

// Every request the application sends, as recorded from its helper channel
// before it wrote them from types: the writer gives the same bytes, and the
// daemon's own readers read back what was meant.
TEST(Request, TheApplicationsRequestsAsTheDaemonReadsThem) {
  // Recording 1 supplies a configuration with every optional member, and recording 0 a minimal
  // one.
  const Configuration jp =
      read_configuration(json::parse(kRecordedConfigurations[1])).configuration;
  const Configuration fastest = read_configuration(json::parse(kRecordedConfigurations[0])).configuration;
  struct Case {
    Request request;
    const char* recorded;
  };
  // Keys come out in byte order, so the intent lands between configuration and mode:
  // set_route_mode writes action, intent, mode. The largest uint64 intent is written as the full
  // unsigned number, not as a negative or floating value.
  const Case cases[] = {
      {{request::Ping{}, std::nullopt}, R"({"action":"ping"})"},
      {{request::Status{}, std::nullopt}, R"({"action":"status"})"},
      {{request::Stop{}, std::nullopt}, R"({"action":"stop"})"},
      {{request::Stop{}, Intent{2}}, R"({"action":"stop","intent":2})"},
      {{request::Start{fastest}, Intent{3}},
       R"({"action":"start","configuration":{"clientUID":1000,"countryPreference":"","profile":"vless://a","routeMode":"rule","smartPool":"{}"},"intent":3})"},
      {{request::Configure{jp}, Intent{18446744073709551615ull}},
       R"({"action":"configure","configuration":{"clientUID":1000,"countryPreference":"JP","mainCandidateIds":["jp-1","jp-2"],"profile":"vless://a","routeMode":"global","rulePackageHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","smartPool":"{\"pools\":[]}"},"intent":18446744073709551615})"},
      {{request::UpdateConnection{jp}, Intent{5}},
       R"({"action":"update_connection","configuration":{"clientUID":1000,"countryPreference":"JP","mainCandidateIds":["jp-1","jp-2"],"profile":"vless://a","routeMode":"global","rulePackageHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","smartPool":"{\"pools\":[]}"},"intent":5})"},
      {{request::SetRouteMode{RouteMode::Global}, Intent{4}}, R"({"action":"set_route_mode","intent":4,"mode":"global"})"},
      {{request::SetRouteMode{RouteMode::Rule}, Intent{1}}, R"({"action":"set_route_mode","intent":1,"mode":"rule"})"},
      // No intent orders a ping or a status: none goes on the wire.
      {{request::Status{}, Intent{9}}, R"({"action":"status"})"},
      {{request::Ping{}, Intent{9}}, R"({"action":"ping"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    const json written = to_json(c.request);
    // encode_request gives the compact text; the exact match pins both the key order and the
    // intent left out for ping and status.
    ASSERT_EQ(encode_request(written), std::optional<std::string>(c.recorded));
    const json read = json::parse(c.recorded);
    // Reading the recorded text with the daemon's request_action gives the action the typed body
    // names.
    EXPECT_EQ(request_action(read), action_of(c.request.body));
    // For a start body, the embedded configuration reads without fault and writes the same JSON as
    // the typed one.
    if (const auto* start = std::get_if<request::Start>(&c.request.body)) {
      const ConfigurationReading reading = read_configuration(read["configuration"]);
      ASSERT_EQ(reading.fault, ConfigurationFault::None);
      EXPECT_EQ(to_json(reading.configuration), to_json(start->configuration));
    }
    if (const auto* mode = std::get_if<request::SetRouteMode>(&c.request.body)) {
      EXPECT_EQ(parse_route_mode(read["mode"].get<std::string>()), mode->mode);
    }
  }
  // Every known action's wire name parses back to that action.
  for (RequestAction action : {RequestAction::Ping, RequestAction::Status, RequestAction::Stop, RequestAction::Start,
                               RequestAction::Configure, RequestAction::SetRouteMode, RequestAction::UpdateConnection}) {
    EXPECT_EQ(parse_action(wire_name(action)), action);
  }
  // Unknown's wire name is the empty text, which parse_action reads back as Unknown, as the names
  // table above shows.
  EXPECT_EQ(wire_name(RequestAction::Unknown), "");
}

// Whole replies as the daemon sends them (the envelope included) and the
// previous generation's answer: kept byte for byte, read by type.
TEST(DaemonReply, RecordedRepliesReadByType) {
  struct Case {
    const char* text;
    std::optional<bool> ok;
    std::optional<std::string> error;
    bool from_handler;
    std::optional<std::int64_t> protocol, build;
    std::optional<bool> clean;
    TunnelPhase phase;
    bool connected, connecting;
    std::optional<std::string> status;
    bool update;
    bool rebuilt;  // "resolverRebuilt": absent reads as false
  };
  // Rows carrying helperBuild and helperProtocol read from_handler as true whatever their types
  // (row 6), and rows 3 and 4, with neither, read false. Row 2 has ok false and no status, so its
  // phase falls to Stopped. Row 7's helperBuild exceeds int64 and reads as nullopt, while -1 reads
  // as a protocol; resolverRebuilt 1 is not the boolean true; a null updateConnection still gives
  // an update.
  const Case cases[] = {
      {R"({"egressMessage":"stopped","egressOk":false,"helperBuild":206,"helperProtocol":1,"networkClean":true,"ok":true,"status":"stopped"})",
       true, std::nullopt, true, 1, 206, true, TunnelPhase::Stopped, false, false, "stopped", false, false},
      {R"({"activeCandidateId":"a","connected":true,"connecting":false,"countryPreference":"JP","egressMessage":"connected","egressOk":true,"engine":"quorcore","exitCountryCode":"JP","helperBuild":206,"helperProtocol":1,"networkClean":false,"ok":true,"routeMode":"rule","status":"connected","updateConnection":{"code":"","message":"","ok":true}})",
       true, std::nullopt, true, 1, 206, false, TunnelPhase::Connected, true, false, "connected", true, false},
      {R"({"egressMessage":"规则包哈希不一致","egressOk":false,"error":"规则包哈希不一致","helperBuild":206,"helperProtocol":1,"networkClean":true,"ok":false})",
       false, "规则包哈希不一致", true, 1, 206, true, TunnelPhase::Stopped, false, false, std::nullopt, false, false},
      {R"({"ok":false,"error":"VPN service is unavailable for this request"})", false,
       "VPN service is unavailable for this request", false, std::nullopt, std::nullopt, std::nullopt,
       TunnelPhase::Stopped, false, false, std::nullopt, false, false},
      {R"({"connected":false,"connecting":false,"egressMessage":"stopped","egressOk":false,"engine":"quorcore","error":"","exitCountryCode":"","networkClean":true,"ok":true,"recovering":false,"status":"stopped"})",
       true, "", false, std::nullopt, std::nullopt, true, TunnelPhase::Stopped, false, false, "stopped", false, false},
      // A stop that had to rebuild the system's resolver file.
      {R"({"egressMessage":"stopped","egressOk":false,"helperBuild":206,"helperProtocol":1,"networkClean":true,"ok":true,"resolverRebuilt":true,"status":"stopped"})",
       true, std::nullopt, true, 1, 206, true, TunnelPhase::Stopped, false, false, "stopped", false, true},
      // Members of another type read as absent and still go on as they came.
      {R"({"connected":"yes","connecting":true,"error":5,"helperBuild":"206","helperProtocol":1.5,"networkClean":"true","ok":"true","resolverRebuilt":"true","status":"idle"})",
       std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, TunnelPhase::Stopped, false, true,
       "idle", false, false},
      {R"({"helperBuild":18446744073709551615,"helperProtocol":-1,"ok":true,"resolverRebuilt":1,"updateConnection":null})",
       true, std::nullopt, true, -1, std::nullopt, std::nullopt, TunnelPhase::Stopped, false, false, std::nullopt, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DaemonReply reply = read_daemon_reply(json::parse(c.text));
    // The reply keeps the whole object: written compactly it equals the original text re-dumped,
    // members read as absent included.
    EXPECT_EQ(encode_request(reply.object), std::optional<std::string>(json::parse(c.text).dump()));
    EXPECT_EQ(reply.envelope.ok, c.ok);
    EXPECT_EQ(reply.envelope.error, c.error);
    EXPECT_EQ(reply.envelope.from_handler, c.from_handler);
    EXPECT_EQ(reply.envelope.helper_protocol, c.protocol);
    EXPECT_EQ(reply.envelope.helper_build, c.build);
    EXPECT_EQ(reply.envelope.network_clean, c.clean);
    EXPECT_EQ(reply.envelope.resolver_rebuilt, c.rebuilt);
    EXPECT_EQ(reply.state.phase, c.phase);
    EXPECT_EQ(reply.state.connected, c.connected);
    // reply.connected is set only for a boolean connected; value_or(false) lines it up with
    // state.connected.
    EXPECT_EQ(reply.connected.value_or(false), c.connected);
    EXPECT_EQ(reply.state.connecting, c.connecting);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.update.has_value(), c.update);
  }
  EXPECT_FALSE(read_daemon_reply(json::parse(cases[0].text)).connected) << "none reported";
  EXPECT_FALSE(read_daemon_reply(json::parse(cases[6].text)).connected) << "\"yes\" is no boolean";
  // Row 1 carries an applied update; the exit country and candidate of that update come from the
  // reply's top-level members.
  const DaemonReply applied = read_daemon_reply(json::parse(cases[1].text));
  ASSERT_TRUE(applied.update);
  EXPECT_TRUE(applied.update->applied);
  EXPECT_EQ(applied.update->code, "");
  EXPECT_EQ(applied.state.details["exitCountryCode"], "JP");
  EXPECT_EQ(applied.state.country_preference, "JP");
  EXPECT_EQ(applied.update->exit_country_code, "JP");
  EXPECT_EQ(applied.update->active_candidate_id, "a");

  // Where an update left the connection is read beside "updateConnection";
  // the engine's null (no active exit) or another type reads as no text.
  struct Where {
    const char* text;
    std::string exit, candidate;
  };
  // The third row shows that members inside updateConnection are not read for where the update
  // left the connection; the fourth shows that a null updateConnection still gives an update,
  // filled from the top-level values.
  const Where wheres[] = {
      {R"({"activeCandidateId":"jp-2","exitCountryCode":"JP","updateConnection":{"ok":true}})", "JP", "jp-2"},
      {R"({"activeCandidateId":7,"exitCountryCode":null,"updateConnection":{"ok":true}})", "", ""},
      {R"({"updateConnection":{"ok":true,"exitCountryCode":"US","activeCandidateId":"inside"}})", "", ""},
      {R"({"activeCandidateId":"b","exitCountryCode":"DE","updateConnection":null})", "DE", "b"},
  };
  for (const auto& w : wheres) {
    SCOPED_TRACE(w.text);
    const DaemonReply reply = read_daemon_reply(json::parse(w.text));
    ASSERT_TRUE(reply.update);
    EXPECT_EQ(reply.update->exit_country_code, w.exit);
    EXPECT_EQ(reply.update->active_candidate_id, w.candidate);
  }

  // Anything else than an object reads as the empty reply.
  const DaemonReply odd = read_daemon_reply(json::array({1}));
  EXPECT_EQ(odd.object, json::object());
  EXPECT_FALSE(odd.envelope.ok);

  // A state of the application's own controller reads as the reply it stands for.
  const DaemonReply own = reply_of(parse_tunnel_state(json::parse(kRecordedStates[7])));
  EXPECT_EQ(own.object.dump(), kRecordedStates[7]);
  EXPECT_TRUE(own.envelope.accepted());
  EXPECT_EQ(own.status, "authorizing");
}

}  // namespace
}  // namespace qv::helper
