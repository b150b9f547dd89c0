// The pure pieces of the connection commands: the update-reply classification,
// the configuration builder, the slot with its switch tickets (on the
// application's loop), the answers of the exit-country and AI-exit changes,
// and the change-only status log line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/connection/ai_egress.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/country.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/connection/status.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns a classification into one comparable string: "restart", or the outcome's kind with
// exit|candidate for Applied and code|message for Failed. Anything that matches none of the
// earlier checks is read as Unavailable.
std::string kind_of(const std::variant<ConnectionChangeOutcome, RestartRequired>& r) {
  if (std::holds_alternative<RestartRequired>(r)) return "restart";
  const auto& o = std::get<ConnectionChangeOutcome>(r);
  if (std::holds_alternative<NotRunning>(o)) return "not_running";
  if (auto* a = std::get_if<Applied>(&o)) return "applied " + a->report.exit_country_code + "|" + a->report.active_candidate_id;
  if (std::holds_alternative<Cancelled>(o)) return "cancelled";
  if (std::holds_alternative<Reconfiguring>(o)) return "reconfiguring";
  if (auto* f = std::get_if<Failed>(&o)) return "failed " + f->code + "|" + f->message;
  return "unavailable " + std::get<Unavailable>(o).message;
}

// An applied update that left the connection at `exit`, on `candidate`.
Applied applied_at(std::string exit = "", std::string candidate = "") {
  helper::UpdateReport report;
  report.applied = true;
  report.exit_country_code = std::move(exit);
  report.active_candidate_id = std::move(candidate);
  return Applied{std::move(report)};
}

// `answered` passes a literal reply through the real `read_daemon_reply`, so the cases see exactly
// what the reader produces. `failed` builds a NotConfirmed transport failure carrying the given
// text.
daemon::Answer answered(const char* reply) { return helper::read_daemon_reply(json::parse(reply)); }
daemon::Answer failed(const char* text) { return daemon::Failure{daemon::Failure::Kind::NotConfirmed, text}; }

// `current` false turns even an ok reply or a transport failure into "cancelled". With `current`
// true, codes are mapped to kinds as the table lists. A non-string code becomes internal_error,
// and an `ok` given as the string "true" still counts as a failure. A top-level error means
// restart when `helperProtocol` is present and unavailable with the error text when it is not. A
// reply with no update result, or one that is not an object, gets the fixed unavailable text.
TEST(ClassifyUpdateReply, EveryRuleInOrder) {
  struct Case {
    bool current;
    daemon::Answer result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, answered(R"({"updateConnection":{"ok":true},"connected":true,"exitCountryCode":"JP","activeCandidateId":"jp-2"})"),
       "applied JP|jp-2"},
      {true, answered(R"({"updateConnection":{"ok":true},"exitCountryCode":null})"), "applied |"},
      {false, answered(R"({"updateConnection":{"ok":true}})"), "cancelled"},
      {false, failed("timed out"), "cancelled"},
      {true, failed("VPN 操作尚未确认，请检查系统连接状态"), "unavailable VPN 操作尚未确认，请检查系统连接状态"},
      {true, answered(R"({"updateConnection":{"ok":false,"code":"superseded"}})"), "cancelled"},
      {true, answered(R"({"updateConnection":{"ok":false,"code":"cancelled"}})"), "cancelled"},
      {true, answered(R"({"updateConnection":{"code":"not_running"}})"), "not_running"},
      {true, answered(R"({"updateConnection":{"code":"invalid_handle"}})"), "not_running"},
      {true, answered(R"({"updateConnection":{"code":"runtime_stopping"}})"), "not_running"},
      {true, answered(R"({"updateConnection":{"code":"restart_required"}})"), "restart"},
      {true, answered(R"({"updateConnection":{"ok":"true","code":"exit_country_mismatch","message":"m"}})"),
       "failed exit_country_mismatch|m"},
      {true, answered(R"({"updateConnection":{"ok":false,"code":""}})"), "failed |"},
      {true, answered(R"({"updateConnection":{"ok":false,"code":7,"message":"x"}})"), "failed internal_error|x"},
      {true, answered(R"({"updateConnection":null})"), "failed internal_error|"},
      {true, answered(R"({"ok":false,"helperProtocol":1,"error":"old"})"), "restart"},
      {true, answered(R"({"ok":false,"error":"old"})"), "unavailable old"},
      {true, answered(R"({"ok":false,"error":""})"), "unavailable "},
      {true, answered(R"({"ok":true,"helperProtocol":1})"), "unavailable 系统 VPN 未返回更新结果"},
      {true, answered(R"([1,2])"), "unavailable 系统 VPN 未返回更新结果"},
  };
  for (const auto& c : cases) {
    // The raw reply, or the failure text, is streamed with each assertion so a mismatch names its
    // input.
    const auto* reply = std::get_if<helper::DaemonReply>(&c.result);
    const std::string shown = reply ? reply->object.dump() : std::get<daemon::Failure>(c.result).text;
    EXPECT_EQ(kind_of(classify_update_reply(c.current, c.result)), c.expected) << shown;
  }
}

// `rules()` is the rule-pack folder under the temporary home. `connection` has two lines and a
// lowercase "jp" direction that lists jp-1 twice. Its smartPool keys are out of order, so the
// builder's serialisation of them can be checked.
class TunnelConfigurationBuilder : public ::testing::Test {
 protected:
  fs::path rules() { return home.support() / "QuorCoreRules"; }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  account::testing::TempHome home;
  const json connection = json::parse(R"({
      "lines": [{"id": "hk-1", "connectUri": "vless://u@hk.example:443?security=reality"},
                {"id": "jp-1", "connectUri": "vless://u@jp.example:443?security=reality"}],
      "directions": {"items": [{"countryCode": "jp", "lineIds": ["jp-1", "jp-1"]}]},
      "smartPool": {"b": 1, "a": [true]}})");
};

UserWishes wishes(const char* country, helper::RouteMode mode = helper::RouteMode::Rule) {
  // The parse result is dereferenced unchecked, so every country passed here, the empty one
  // included, has to parse.
  return {*helper::CountryCode::parse(country), mode};
}

// The configuration as it travels.
quorvelin_core::Result<json> built_configuration(const json& payload, const UserWishes& wishes) {
  // The built value is serialised with `helper::to_json`, so the tests assert on the form that is
  // sent; a builder failure keeps its message.
  auto built = connection_configuration(payload, wishes);
  if (!built) return quorvelin_core::Result<json>::failure(built.message());
  return quorvelin_core::Result<json>::success(helper::to_json(built.value()));
}

TEST_F(TunnelConfigurationBuilder, KeysInOrderWithCandidatesUidAndSmartPoolText) {
  auto built = built_configuration({{"connection", connection}}, wishes("JP", helper::RouteMode::Global));
  ASSERT_TRUE(built) << built.message();
  const json& c = built.value();
  std::vector<std::string> keys;
  // nlohmann::json objects keep their keys sorted, so this order is alphabetical rather than
  // insertion order.
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientUID", "countryPreference", "mainCandidateIds", "profile",
                                            "routeMode", "smartPool"}));
  // The builder is expected to stamp the calling process's uid as an unsigned number.
  EXPECT_EQ(c["clientUID"], static_cast<uint64_t>(::getuid()));
  EXPECT_TRUE(c["clientUID"].is_number_unsigned());
  // The uppercase wish "JP" finds the lowercase "jp" direction, and its duplicated jp-1 appears
  // only once.
  EXPECT_EQ(c["mainCandidateIds"], json::array({"jp-1"}));
  EXPECT_EQ(c["routeMode"], "global");
  // smartPool travels as text, dumped with sorted keys: {"b":1,"a":[true]} becomes
  // {"a":[true],"b":1}.
  EXPECT_EQ(c["smartPool"], R"({"a":[true],"b":1})");
  EXPECT_NE(c["profile"].get<std::string>().find("hk.example"), std::string::npos);
}

TEST_F(TunnelConfigurationBuilder, RouteModeFastestAndMissingPieces) {
  json bare = connection;
  bare.erase("smartPool");
  for (auto [mode, expected] : {std::pair{helper::RouteMode::Rule, "rule"}, {helper::RouteMode::Global, "global"}}) {
    // With an empty country there is no `mainCandidateIds`, and a missing smartPool is sent as the
    // text "{}".
    auto built = built_configuration({{"connection", bare}}, wishes("", mode));
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value()["routeMode"], expected);
    EXPECT_FALSE(built.value().contains("mainCandidateIds"));
    EXPECT_EQ(built.value()["smartPool"], "{}");
  }
  // A payload with no "connection" member fails rather than building an empty configuration.
  auto missing = built_configuration(json{{"user", 1}}, wishes(""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "缺少连接配置");
}

// The hash in current.sha256 is used only when it is exactly 64 lowercase hex characters after
// trimming spaces and newlines, and a matching `<hash>.qvr` pack file exists. Uppercase,
// 63-character, 65-character and pack-less cases are all dropped.
TEST_F(TunnelConfigurationBuilder, RulePackHashOnlyWhenWellFormedAndPresent) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string current;
    bool pack_present;
    bool used;
  };
  const std::vector<Case> cases = {
      {lower + "\n", true, true}, {"  " + lower + " ", true, true}, {upper, true, false},
      {lower, false, false},     {lower.substr(1), true, false},   {lower + "0", true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(rules());
    write(rules() / "current.sha256", c.current);
    std::string name = c.current;
    // Trims the same way so that each pack file is named after the trimmed text, even for cases
    // that are expected to be rejected.
    name.erase(0, name.find_first_not_of(" \n"));
    name.erase(name.find_last_not_of(" \n") + 1);
    if (c.pack_present) write(rules() / (name + ".qvr"), "pack");
    auto built = built_configuration({{"connection", connection}}, wishes(""));
    ASSERT_TRUE(built);
    EXPECT_EQ(built.value().contains("rulePackageHash"), c.used) << c.current;
    if (c.used) {
      EXPECT_EQ(built.value()["rulePackageHash"], lower);
    }
  }
  fs::remove_all(rules());
  // An unreadable hash file has to leave the hash out without failing the whole build.
  fs::create_directories(rules() / "current.sha256");  // a directory where the file belongs
  auto built = built_configuration({{"connection", connection}}, wishes(""));
  ASSERT_TRUE(built);
  EXPECT_FALSE(built.value().contains("rulePackageHash"));
}

// The slot is process-wide, so the steps run in this order on the one holder taken first.
TEST(ConfigurationSlot, OneHolderTicketsAndDeadline) {
  auto first = try_take_slot();
  ASSERT_TRUE(first);
  EXPECT_FALSE(try_take_slot());

  // Without a ticket a waiter runs into the deadline.
  auto busy = block_on(wait_for_configuration_slot(std::nullopt, std::chrono::steady_clock::now() + 250ms));
  EXPECT_FALSE(busy.guard);
  EXPECT_EQ(busy.error, "正在应用连接设置，请稍候");

  // A waiter with a ticket gives up, without an error, once a newer ticket is drawn.
  const uint64_t mine = latest_switch().fetch_add(1) + 1;
  // Drawing a newer ticket after 150ms makes the waiter give up, long before its 30s deadline,
  // with no guard and no error.
  std::thread newer([] {
    std::this_thread::sleep_for(150ms);
    latest_switch().fetch_add(1);
  });
  auto superseded = block_on(wait_for_configuration_slot(mine, std::chrono::steady_clock::now() + 30s));
  newer.join();
  EXPECT_FALSE(superseded.guard);
  EXPECT_TRUE(superseded.error.empty());

  // A waiter gets the slot once the holder lets go.
  std::thread holder([g = std::move(*first)]() mutable {
    std::this_thread::sleep_for(200ms);
    g.release();
  });
  auto taken = block_on(wait_for_configuration_slot(std::nullopt, std::chrono::steady_clock::now() + 30s));
  holder.join();
  ASSERT_TRUE(taken.guard);
  // The busy flag stays set as long as a guard is held and clears when the guard is destroyed.
  EXPECT_TRUE(configuration_busy().load());
  taken.guard.reset();
  EXPECT_FALSE(configuration_busy().load());
}

// The current country is US. Failed and Unavailable report it, while Cancelled reports only the
// requested country. An empty request with NotRunning or Applied gets its own message. Only a
// Failed with a code other than exit_country_mismatch, and Unavailable, write a log line.
TEST(RegionResponse, EveryOutcomeAndItsLogLine) {
  account::testing::TempHome home;
  struct Case {
    ConnectionChangeOutcome outcome;
    std::string requested;
    bool ok;
    std::string message;
    std::string data;
    std::string log;
  };
  const std::vector<Case> cases = {
      {NotRunning{}, "", true, "已切换至极速模式",
       R"({"connected":false,"connecting":false,"countryPreference":"","exitCountryCode":""})", ""},
      {NotRunning{}, "JP", true, "已切换国家和地区，下次连接生效",
       R"({"connected":false,"connecting":false,"countryPreference":"JP","exitCountryCode":""})", ""},
      {applied_at("JP", "jp-2"), "JP", true, "已切换国家和地区",
       R"({"activeCandidateId":"jp-2","connected":true,"connecting":false,"countryPreference":"JP","exitCountryCode":"JP"})",
       ""},
      {applied_at(), "", true, "已切换至极速模式",
       R"({"activeCandidateId":"","connected":true,"connecting":false,"countryPreference":"","exitCountryCode":""})", ""},
      {Cancelled{}, "JP", true, "已切换国家和地区", R"({"countryPreference":"JP"})", ""},
      {Reconfiguring{}, "JP", true, "已切换国家和地区",
       R"({"connected":false,"connecting":true,"countryPreference":"JP","exitCountryCode":""})", ""},
      {Failed{"exit_country_mismatch", "no JP"}, "JP", false, "该地区暂时连不上，仍在使用原来的线路",
       R"({"connected":true,"countryPreference":"US"})", ""},
      {Failed{"invalid_configuration", "bad"}, "JP", false, "地区切换没有生效，仍在使用原来的线路",
       R"({"connected":true,"countryPreference":"US"})", "region switch not applied: bad"},
      {Unavailable{"lost"}, "JP", false, "地区切换结果暂未确认，当前连接未中断", R"({"countryPreference":"US"})",
       "region switch unconfirmed: lost"},
  };
  for (const auto& c : cases) {
    // The log is removed before each case so `home.log()` shows only that case's lines.
    std::filesystem::remove(home.support() / "client-native.log");
    const BridgeResponse r =
        region_response(c.outcome, *helper::CountryCode::from_code(c.requested), *helper::CountryCode::from_code("US"));
    EXPECT_EQ(r.ok, c.ok) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data->dump(), c.data) << c.message;
    EXPECT_FALSE(r.app);
    if (c.log.empty()) {
      EXPECT_EQ(home.log(), "") << c.message;
    } else {
      EXPECT_NE(home.log().find(c.log), std::string::npos) << c.log;
    }
  }
}

// Every outcome echoes the saved payload unchanged. Only Failed and Unavailable set `ok` to false,
// and connection_failed is worded differently from the other failure codes.
TEST(AiEgressResponse, EveryOutcome) {
  account::testing::TempHome home;
  const json saved = {{"aiEgress", {{"countryCode", "US"}}}};
  const std::vector<std::tuple<ConnectionChangeOutcome, bool, std::string>> cases = {
      {NotRunning{}, true, "AI 线路偏好已保存，下次连接生效"},
      {applied_at(), true, "AI 线路已更新"},
      {Cancelled{}, true, "AI 线路偏好已保存"},
      {Reconfiguring{}, true, "AI 线路偏好已保存，正在应用"},
      {Failed{"connection_failed", ""}, false, "AI 线路已保存，但新线路暂时连不上，当前仍在用原线路"},
      {Failed{"reconfigure_failed", "x"}, false, "AI 线路已保存，但新线路配置未能生效，当前仍在用原线路"},
      {Unavailable{"y"}, false, "AI 线路已保存，新线路是否生效暂未确认，当前连接未中断"},
  };
  for (const auto& [outcome, ok, message] : cases) {
    const BridgeResponse r = ai_egress_response(outcome, saved);
    EXPECT_EQ(r.ok, ok) << message;
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(*r.data, saved);
  }
  // The log is not cleared between cases, so these lines are checked once after the loop.
  EXPECT_NE(home.log().find("AI line update not applied: x"), std::string::npos);
  EXPECT_NE(home.log().find("AI line update unconfirmed: y"), std::string::npos);
  EXPECT_EQ(server_error_text(502), "HTTP 502 Bad Gateway");
  // A known status gets its reason phrase; one without a known phrase, such as 599, is the bare
  // number.
  EXPECT_EQ(server_error_text(599), "HTTP 599");
}

TEST(StatusLog, OneLinePerChangeOfStatusErrorOrConnected) {
  account::testing::TempHome home;
  // The last logged state is global, so it is reset before and after the test to keep other tests
  // unaffected.
  reset_status_log_for_tests();
  // A line is written only when status, error or connected differs from the previous reply. These
  // five replies therefore give three lines: the first, the error change and the switch to
  // connected.
  const std::vector<json> replies = {
      {{"status", "connecting"}, {"connected", false}, {"message", "a"}},
      {{"status", "connecting"}, {"connected", false}, {"message", "b"}},  // message alone: no line
      {{"status", "connecting"}, {"connected", false}, {"error", "e"}},
      {{"status", "connected"}, {"connected", true}},
      {{"status", "connected"}, {"connected", true}},
  };
  for (const auto& r : replies) log_status_transition(helper::read_daemon_reply(r));
  const std::string log = home.log();
  size_t lines = 0;
  // Counts occurrences of the line prefix.
  for (size_t at = log.find("Mac VPN status"); at != std::string::npos; at = log.find("Mac VPN status", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_NE(log.find("Mac VPN status phase=connecting connected=false message=a error="), std::string::npos);
  EXPECT_NE(log.find("Mac VPN status phase=connecting connected=false message= error=e"), std::string::npos);
  EXPECT_NE(log.find("Mac VPN status phase=connected connected=true message= error="), std::string::npos);
  reset_status_log_for_tests();
}

}  // namespace
}  // namespace qv::app::connection
