// The dispatcher as the page sees it: invocations in, exact answers or
// rejection texts out. Bodies still being built elsewhere are not asserted
// here beyond their arguments being taken; select_line is this layer's own.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/backend/dispatch/command_table.h"
#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/files/client_files.h"

namespace qv::app {
namespace {

// Satisfies the AppHandle the Dispatcher needs with members that do nothing, so no command body
// run by these tests can end the test process or show a window.
class NoApp : public AppHandle {
 public:
  void request_exit(int) override {}
  void show_main_window() override {}
};

// Bodies that get past their arguments stay on this machine: a private home
// and a service origin where nothing listens.
http::ClientSettings nowhere() {
  // Only the origin is changed; every other client setting keeps its default.
  auto s = http::default_client_settings();
  s.origin = "https://127.0.0.1:9";
  return s;
}

// Each test gets its own temporary home and a fresh AppState and Dispatcher. Members are built in
// declaration order, so state and app exist before dispatcher takes them, and they are destroyed
// after it.
struct Fixture {
  Fixture() {
    // mkdtemp replaces the six X's in place and returns tmpl, which is copied into home before
    // tmpl goes out of scope.
    char tmpl[] = "/tmp/qv-dispatch-XXXXXX";
    home = mkdtemp(tmpl);
    // Points the application's home at the temporary directory for the test's calls.
    set_home_directory_for_tests(home);
  }
  ~Fixture() {
    // The override is cleared before the directory is deleted, so nothing afterwards resolves
    // paths under a removed home; the destructor body runs while dispatcher and state still exist.
    set_home_directory_for_tests({});
    std::filesystem::remove_all(home);
  }
  std::string home;
  AppState state{http::ServiceClient(nowhere())};
  NoApp app;
  Dispatcher dispatcher{state, app};

  // Turns the callback API into a blocking call. The promise is filled by whichever thread runs
  // the callback and f.get() waits for it, so at-once and pool commands both return here only
  // after their outcome arrives.
  InvokeOutcome call(std::string_view name, std::string_view args) {
    std::promise<InvokeOutcome> p;
    auto f = p.get_future();
    // Capturing p by reference holds because f.get() keeps this frame alive until set_value has
    // run.
    dispatcher.invoke(name, args, [&p](InvokeOutcome o) { p.set_value(std::move(o)); });
    return f.get();
  }
};

// Takes an outcome that should be a rejection, records a failure showing its text if it was
// resolved instead, and returns the text for an exact comparison.
std::string rejection(InvokeOutcome o) {
  EXPECT_FALSE(o.resolved) << o.text;
  return o.text;
}

// Checks the command table's shape: 30 distinct names, each 5 to 22 characters long, exactly five
// entries marked Runs::AtOnce, and the five named here answer true to runs_at_once.
TEST(Dispatcher, ThirtyCommandsWithTheirThreads) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  for (const auto& c : table) {
    names.insert(c.name);
    // login meets the lower bound at 5 characters and set_country_preference the upper one at 22.
    EXPECT_GE(c.name.size(), 5u) << c.name;
    EXPECT_LE(c.name.size(), 22u) << c.name;
  }
  // A set drops repeats, so this counts distinct names rather than table entries.
  EXPECT_EQ(names.size(), 30u);
  for (auto n : {"set_start_on_boot", "open_external_url", "copy_to_clipboard", "set_strategy_mode", "select_line"}) {
    EXPECT_TRUE(Dispatcher::runs_at_once(n)) << n;
  }
  size_t at_once = 0;
  // The comparison yields a bool, which adds as 0 or 1.
  for (const auto& c : table) at_once += c.runs == Runs::AtOnce;
  EXPECT_EQ(at_once, 5u);
}

// Spells each argument kind as the page's table is expected to name it, so the two tables can be
// compared as strings; a value outside the listed cases comes back as ?.
std::string_view kind_name(Arg kind) {
  switch (kind) {
    case Arg::Text: return "text";
    case Arg::Flag: return "flag";
    case Arg::OptionalText: return "optional_text";
    case Arg::OptionalFlag: return "optional_flag";
    case Arg::LoginRequest: return "login_request";
    case Arg::RegisterRequest: return "register_request";
    case Arg::PasswordResetRequest: return "password_reset_request";
    case Arg::PasswordResetConfirmRequest: return "password_reset_confirm_request";
    case Arg::AppOrderRequest: return "app_order_request";
  }
  return "?";
}

using ArgumentKinds = std::map<std::string, std::string>;

// The page's table: the JSON object between its two marks.
std::map<std::string, ArgumentKinds> page_commands() {
  // QV_PAGE_COMMANDS is a path given to the build. A file that cannot be read leaves source empty,
  // so both finds below fail.
  std::ifstream in(QV_PAGE_COMMANDS);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto begin = source.find("// commands: begin");
  const auto end = source.find("// commands: end");
  EXPECT_NE(begin, std::string::npos) << QV_PAGE_COMMANDS;
  EXPECT_NE(end, std::string::npos) << QV_PAGE_COMMANDS;
  // Returning an empty table after the failures makes the later test report every back-end command
  // as missing from the page.
  if (begin == std::string::npos || end == std::string::npos) return {};
  // open is the first { after the begin mark and close the last } before the end mark, so the
  // length close - open + 1 keeps both braces: for {"a":{}} starting at offset 10, close is 17 and
  // the length is 8.
  const auto open = source.find('{', begin);
  const auto close = source.rfind('}', end);
  std::map<std::string, ArgumentKinds> table;
  // parse throws on text that is not JSON, and get<std::string> throws on a kind that is not a
  // string, so a malformed page table fails the test with an exception.
  const auto parsed = nlohmann::json::parse(source.substr(open, close - open + 1));
  for (const auto& [name, args] : parsed.items()) {
    // operator[] creates an empty argument map, so a command the page lists with {} still appears
    // in the table.
    auto& kinds = table[name];
    for (const auto& [key, kind] : args.items()) kinds[key] = kind.get<std::string>();
  }
  return table;
}

// Compares both ways: every back-end command must be on the page with the same argument keys and
// kinds, and every command the page lists must be in the back end's table.
TEST(Dispatcher, ThePageListsTheSameCommandsAndArguments) {
  std::map<std::string, ArgumentKinds> ours;
  for (const auto& c : command_table()) {
    auto& kinds = ours[std::string(c.name)];
    for (const auto& a : c.args) {
      // Arguments with an empty key are left out, so a command whose only argument has no key
      // compares as {}.
      if (!a.key.empty()) kinds[std::string(a.key)] = kind_name(a.kind);
    }
  }
  const auto page = page_commands();
  for (const auto& [name, kinds] : ours) {
    auto it = page.find(name);
    if (it == page.end()) {
      ADD_FAILURE() << "the page does not list " << name;
      continue;
    }
    // Whole maps are compared, so an extra key, a missing key or a different kind each fails.
    EXPECT_EQ(it->second, kinds) << name;
  }
  for (const auto& [name, kinds] : page) {
    EXPECT_TRUE(ours.contains(name)) << "the page lists " << name << ", which the back end does not answer";
  }
}

TEST(Dispatcher, RejectionTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  // Names are matched exactly, with no trimming and no case folding. Inside records a camelCase
  // key and its snake_case spelling name one field, so sending both is a duplicate, as with
  // trialOfferToken and planId, while at the top level order_id does not stand for orderId.
  const Case cases[] = {
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"read", "{}", "Command read not found"},
      {"", "{}", "Command  not found"},
      {"Select_Line", "{\"id\":\"a\"}", "Command Select_Line not found"},
      {" select_line", "{\"id\":\"a\"}", "Command  select_line not found"},
      {"request_password_reset_x", "{}", "Command request_password_reset_x not found"},
      {"select_line", "{}",
       "invalid args `id` for command `select_line`: command select_line missing required key id"},
      {"select_line", "{\"id\":null}", "invalid args `id` for command `select_line`: invalid type: null, expected a string"},
      {"select_line", "{\"id\":7}", "invalid args `id` for command `select_line`: invalid type: integer `7`, expected a string"},
      {"select_line", "[\"a\"]",
       "invalid args `id` for command `select_line`: command select_line missing required key id"},
      {"remove_device", "{}",
       "invalid args `id` for command `remove_device`: command remove_device missing required key id"},
      {"app_order_status", "{\"order_id\":\"1\"}",
       "invalid args `orderId` for command `app_order_status`: command app_order_status missing required key orderId"},
      {"set_strategy_mode", "{}",
       "invalid args `mode` for command `set_strategy_mode`: command set_strategy_mode missing required key mode"},
      {"refresh", "{\"forceLatencyProbe\":\"true\"}",
       "invalid args `forceLatencyProbe` for command `refresh`: invalid type: string \"true\", expected a boolean"},
      {"set_auto_update_rules", "{\"enabled\":1}",
       "invalid args `enabled` for command `set_auto_update_rules`: invalid type: integer `1`, expected a boolean"},
      {"set_auto_update_rules", "{\"enabled\":null}",
       "invalid args `enabled` for command `set_auto_update_rules`: invalid type: null, expected a boolean"},
      {"set_start_on_boot", "{\"enabled\":[]}",
       "invalid args `enabled` for command `set_start_on_boot`: invalid type: sequence, expected a boolean"},
      {"toggle_vpn", "{\"connected\":\"yes\"}",
       "invalid args `connected` for command `toggle_vpn`: invalid type: string \"yes\", expected a boolean"},
      {"toggle_vpn", "{\"lineId\":{}}",
       "invalid args `lineId` for command `toggle_vpn`: invalid type: map, expected a string"},
      {"set_country_preference", "{\"countryCode\":1.5}",
       "invalid args `countryCode` for command `set_country_preference`: invalid type: floating point `1.5`, expected a string"},
      {"copy_to_clipboard", "{\"text\":\"a\",\"text\":\"b\"}",
       "invalid args `text` for command `copy_to_clipboard`: duplicate field `text`"},
      // Records.
      {"login", "{}", "invalid args `payload` for command `login`: command login missing required key payload"},
      {"login", "{\"payload\":null}",
       "invalid args `payload` for command `login`: invalid type: null, expected struct LoginRequest"},
      {"login", "{\"payload\":{\"email\":null}}", "invalid args `payload` for command `login`: invalid type: null, expected a string"},
      {"login", "{\"payload\":{\"password\":\"p\"}}", "invalid args `payload` for command `login`: missing field `email`"},
      {"login", "{\"payload\":{\"email\":\"a\",\"email\":\"b\"}}",
       "invalid args `payload` for command `login`: duplicate field `email`"},
      {"login", "{\"payload\":[\"a\",\"p\",\"c\",\"t\",\"r\",\"x\"]}",
       "invalid args `payload` for command `login`: invalid length 6, expected fewer elements in array"},
      {"register", "{\"payload\":{\"email\":\"a\",\"password\":\"p\"}}",
       "invalid args `payload` for command `register`: missing field `code`"},
      {"register", "{\"payload\":[\"a\",\"p\"]}",
       "invalid args `payload` for command `register`: invalid length 2, expected struct RegisterRequest with 4 elements"},
      {"register",
       "{\"payload\":{\"email\":\"a\",\"password\":\"p\",\"code\":\"1\",\"trialOfferToken\":\"t\",\"trial_offer_token\":\"t\"}}",
       "invalid args `payload` for command `register`: duplicate field `trialOfferToken`"},
      {"request_register_code", "{\"payload\":{\"email\":5}}",
       "invalid args `payload` for command `request_register_code`: invalid type: integer `5`, expected a string"},
      {"confirm_password_reset", "{\"payload\":{\"email\":\"a\",\"code\":\"1\",\"newPassword\":\"n\"}}",
       "invalid args `payload` for command `confirm_password_reset`: missing field `new_password`"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"billing_cycle\":\"m\"}}",
       "invalid args `payload` for command `create_app_order`: duplicate field `billingCycle`"},
      {"create_app_order", "{\"payload\":{\"planId\":\"a\",\"plan_id\":\"b\",\"billingCycle\":\"m\"}}",
       "invalid args `payload` for command `create_app_order`: duplicate field `planId`"},
      {"create_app_order", "{\"payload\":{\"planId\":\"a\"}}",
       "invalid args `payload` for command `create_app_order`: missing field `billingCycle`"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"quantity\":4294967296}}",
       "invalid args `payload` for command `create_app_order`: invalid value: integer `4294967296`, expected u32"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"quantity\":-1}}",
       "invalid args `payload` for command `create_app_order`: invalid value: integer `-1`, expected u32"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"quantity\":2.5}}",
       "invalid args `payload` for command `create_app_order`: invalid type: floating point `2.5`, expected u32"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"quantity\":\"2\"}}",
       "invalid args `payload` for command `create_app_order`: invalid type: string \"2\", expected u32"},
      // Two faults: the first the page sent is named, whatever the keys' order in the alphabet.
      {"create_app_order", "{\"payload\":{\"quantity\":-1,\"billingCycle\":5}}",
       "invalid args `payload` for command `create_app_order`: invalid value: integer `-1`, expected u32"},
      {"create_app_order", "{\"payload\":{\"billingCycle\":5,\"quantity\":-1}}",
       "invalid args `payload` for command `create_app_order`: invalid type: integer `5`, expected a string"},
      {"login", "{\"payload\":{\"password\":5,\"email\":null}}",
       "invalid args `payload` for command `login`: invalid type: integer `5`, expected a string"},
      {"register", "{\"payload\":{\"trial_offer_token\":1,\"code\":\"1\",\"code\":\"2\"}}",
       "invalid args `payload` for command `register`: invalid type: integer `1`, expected a string"},
      {"register", "{\"payload\":{\"code\":\"1\",\"code\":\"2\",\"trial_offer_token\":1}}",
       "invalid args `payload` for command `register`: duplicate field `code`"},
      {"login", "{\"payload\":{\"code\":1},\"payload\":{\"email\":\"a\",\"code\":\"1\"}}",
       "invalid args `payload` for command `login`: duplicate field `payload`"},
  };
  // One fixture serves every case, so the calls run one after another on the same dispatcher and
  // state.
  Fixture fx;
  for (const auto& c : cases) {
    // Names the command and arguments in any failure, since the case table has no other label.
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(rejection(fx.call(c.name, c.args)), c.text);
  }
}

// Sends the call with a bytes payload instead of JSON arguments; the rejection names id,
// remove_device's first argument.
TEST(Dispatcher, BytesPayloadRejectsTheFirstArgument) {
  Fixture fx;
  std::promise<InvokeOutcome> p;
  // The outcome is awaited through a promise as in Fixture::call, which only takes JSON text.
  fx.dispatcher.invoke_with_bytes("remove_device", [&](InvokeOutcome o) { p.set_value(std::move(o)); });
  EXPECT_EQ(rejection(p.get_future().get()),
            "invalid args `id` for command `remove_device`: command remove_device expected a value for key id but "
            "the IPC call used a bytes payload");
}

// select_line resolves with the same ok:false envelope whatever id it gets, and stores no line in
// the session.
TEST(Dispatcher, SelectLineIsAlwaysRefusedAndChangesNothing) {
  Fixture fx;
  // An ordinary id, an empty id, and an extra snake_case key beside id all get the same answer.
  for (auto args : {"{\"id\":\"line-1\"}", "{\"id\":\"\"}", "{\"id\":\"x\",\"line_id\":\"y\"}"}) {
    auto o = fx.call("select_line", args);
    ASSERT_TRUE(o.resolved) << args;
    EXPECT_EQ(o.text, "{\"ok\":false,\"message\":\"暂未开放此功能\",\"app\":null,\"data\":null}");
  }
  std::lock_guard lock(fx.state.session_mutex);
  // has_value being false shows that no id was stored, not even the empty one.
  EXPECT_FALSE(fx.state.session.selected_line_id.has_value());
}

// An at-once command runs its callback on the calling thread before invoke returns, so done needs
// no lock or wait: it is already true on the next line.
TEST(Dispatcher, AtOnceCommandsCompleteBeforeInvokeReturns) {
  Fixture fx;
  const auto caller = std::this_thread::get_id();
  bool done = false;
  fx.dispatcher.invoke("select_line", "{\"id\":\"a\"}", [&](InvokeOutcome) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    done = true;
  });
  EXPECT_TRUE(done);
}

// Eight task commands are sent. Each callback records its thread, none of which may be the
// caller's, and the test waits up to 60 seconds for all eight to finish.
TEST(Dispatcher, TaskCommandsRunOnThePoolAndMayOverlap) {
  Fixture fx;
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 8; ++i) {
    // A record the reader refuses still goes through the task road.
    fx.dispatcher.invoke("login", "{}", [&](InvokeOutcome o) {
      EXPECT_FALSE(o.resolved);
      // Callbacks may run on several pool threads at once, so threads and finished are only
      // touched while m is held.
      std::lock_guard lock(m);
      threads.push_back(std::this_thread::get_id());
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  // The predicate form checks finished before waiting and after every wake-up, so a notify that
  // came before the wait started is not lost.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 8; }));
  // Only checks that the caller's thread was never used; whether two callbacks ran at the same
  // time is not asserted.
  for (auto id : threads) EXPECT_NE(id, caller);
}

TEST(Dispatcher, OptionalArgumentsAcceptNullAndIgnoreSnakeCase) {
  // These reach the bodies (whatever those answer), so they are not rejected.
  Fixture fx;
  // Null for optional arguments is accepted and snake_case keys at the top level go unchecked:
  // line_id holds a number and force_latency_probe a string. 4294967295, the largest u32, is taken
  // where 4294967296 was refused above.
  for (auto [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"toggle_vpn", "{\"connected\":null,\"line_id\":5}"},
           {"toggle_vpn", "{}"},
           {"refresh", "{\"forceLatencyProbe\":true}"},
           {"refresh", "{\"force_latency_probe\":\"x\"}"},
           {"set_ai_egress", "{\"countryCode\":null}"},
           {"set_country_preference", "{\"country_code\":7}"},
           {"login", "{\"payload\":{\"email\":\"a@b.c\"}}"},
           {"register", "{\"payload\":{\"email\":\"a\",\"password\":\"p\",\"code\":\"1\",\"trial_offer_token\":\"t\"}}"},
           {"create_app_order", "{\"payload\":{\"billing_cycle\":\"month\"}}"},
           {"create_app_order", "{\"payload\":{\"billingCycle\":\"m\",\"quantity\":4294967295}}"},
       }) {
    auto o = fx.call(name, args);
    if (!o.resolved) {
      // rfind from position 0 only tests for the prefix: it gives 0 when the text starts with
      // invalid args and npos otherwise, so body failures with other texts still pass.
      EXPECT_EQ(o.text.rfind("invalid args", 0), std::string::npos) << name << " " << args << ": " << o.text;
    }
  }
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// A tunnel stopper whose stop coroutine finishes at once with a failure carrying a known text.
class FailingStop : public TunnelStopper {
 public:
  boost::asio::awaitable<quorvelin_core::Result<void>> stop() override {
    co_return quorvelin_core::Result<void>::failure("VPN 服务停止失败：daemon gone");
  }
};

// A body's failure becomes the rejection text as it is, without the invalid args prefix: logout
// here is rejected with exactly FailingStop's text.
TEST(DispatcherBodies, BodyFailureTextRejectsTheCallUnchanged) {
  Fixture fx;
  fx.state.tunnel_stopper = std::make_shared<FailingStop>();
  EXPECT_EQ(rejection(fx.call("logout", "{}")), "VPN 服务停止失败：daemon gone");
}

// Bodies that refuse their input still resolve. The page gets their ok:false envelope, not a
// rejection, for a signed-out device list, an unknown device id, empty clipboard text and a file:
// link.
TEST(DispatcherBodies, AnswersAreTheBodiesEnvelopes) {
  Fixture fx;
  // Signed out: answered by the body, not rejected.
  auto o = fx.call("app_devices", "{}");
  ASSERT_TRUE(o.resolved) << o.text;
  EXPECT_EQ(o.text, R"({"ok":false,"message":"尚未登录","app":null,"data":null})");
  o = fx.call("remove_device", R"({"id":"x"})");
  ASSERT_TRUE(o.resolved) << o.text;
  EXPECT_EQ(o.text, R"({"ok":false,"message":"设备标识无效","app":null,"data":null})");
  o = fx.call("copy_to_clipboard", R"({"text":""})");
  ASSERT_TRUE(o.resolved) << o.text;
  EXPECT_EQ(o.text, R"({"ok":false,"message":"复制内容为空","app":null,"data":null})");
  o = fx.call("open_external_url", R"({"url":"file:///etc/passwd"})");
  ASSERT_TRUE(o.resolved) << o.text;
  EXPECT_EQ(o.text, R"({"ok":false,"message":"链接无效，仅允许打开 HTTP/HTTPS 地址","app":null,"data":null})");
}

}  // namespace
}  // namespace qv::app
