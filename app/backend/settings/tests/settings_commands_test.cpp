// The settings commands with a temporary home: start at login switched on and
// off through the autostart entry, the settings read (running a due rule
// update against the test service exactly once), and the strategy mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/backend/account/session_file.h"
#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/settings/autostart.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/updates/update_policy.h"
#include "peers/service/test_service.h"

namespace qv::app::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file in binary mode into a string.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh temporary home and an AppState whose HTTP client talks to the test
// service and trusts its CA. TearDown undoes both overrides and deletes the home.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-settings-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns null on failure, which stops SetUp.
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
    // Redirects every home-relative path, including the autostart entry and settings.json, into
    // the temporary directory.
    set_home_directory_for_tests(home_);
    http::ClientSettings settings = http::default_client_settings();
    settings.origin = service_.origin();
    settings.trust_anchors_pem = service_.ca_pem();
    state_ = std::make_unique<AppState>(http::ServiceClient(settings));
  }
  void TearDown() override {
    // The install-directory override is cleared so a later test does not inherit it.
    updates::set_update_policy_for_tests(std::nullopt);
    set_home_directory_for_tests({});
    fs::remove_all(home_);
  }

  // Points the update policy's install directory at `bundle`, so the code sees an installed
  // bundle. The entry then launches bundle/bin/quorvelin, as the Exec check below confirms.
  void install_at(const fs::path &bundle) {
    updates::UpdatePolicy policy = updates::default_update_policy();
    policy.install_dir = bundle;
    updates::set_update_policy_for_tests(policy);
  }

  // std::get throws if the command produced anything but a BridgeResponse, which fails the test.
  static BridgeResponse answer(const CommandResult &r) { return std::get<BridgeResponse>(r); }
  fs::path entry() const { return home_ / ".config/autostart/com.halvoran.cloud.macos.autostart.desktop"; }

  fs::path home_;
  qv::testing::TestService service_;
  std::unique_ptr<AppState> state_;
};

TEST_F(SettingsCommandsTest, StartAtLoginFollowsTheAutostartEntry) {
  // Outside an installed bundle nothing is written and the settings stay.
  BridgeResponse refused = answer(set_start_on_boot(true));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "当前运行环境不是 .app，无法写入开机启动项");
  EXPECT_FALSE(fs::exists(entry()));
  // The refusal returns before the settings are saved, so no settings.json appears.
  EXPECT_FALSE(fs::exists(home_ / ".local/share/HalvoMac/settings.json"));

  // The `&` and `$` in the folder name exercise the Exec quoting; the file must hold `\\$tuff`.
  install_at(home_ / "Apps & $tuff" / "Quorvelin.app");
  BridgeResponse on = answer(set_start_on_boot(true));
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.message, "开机后台守护运行已开启");
  EXPECT_EQ(on.data->dump(), R"({"startOnBoot":true})");
  EXPECT_EQ(read_file(entry()), *autostart_entry(home_ / "Apps & $tuff/Quorvelin.app/bin/quorvelin"));
  EXPECT_NE(read_file(entry()).find(R"(Apps & \\$tuff)"), std::string::npos);
  EXPECT_TRUE(load_client_settings().start_on_boot);
  EXPECT_TRUE(is_start_on_boot_enabled());

  // Removed by hand: the entry decides, not the stored flag.
  fs::remove(entry());
  // The stored flag stays true while the missing entry reports start at login as off.
  EXPECT_TRUE(load_client_settings().start_on_boot);
  EXPECT_FALSE(is_start_on_boot_enabled());

  // Switched on again first, so switching off has an entry to remove.
  answer(set_start_on_boot(true));
  BridgeResponse off = answer(set_start_on_boot(false));
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.message, "开机后台守护运行已关闭");
  EXPECT_EQ(off.data->dump(), R"({"startOnBoot":false})");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(load_client_settings().start_on_boot);
  EXPECT_TRUE(answer(set_start_on_boot(false)).ok) << "switching off twice is fine";
}

TEST_F(SettingsCommandsTest, ReadingSettingsWithoutAFileRunsOneRuleUpdate) {
  {
    std::lock_guard lock(state_->session_mutex);
    state_->session.email = "user@example.com";
    state_->session.route_mode.stored = "global";
    state_->session.country_preference = *helper::CountryCode::from_code("JP");
  }
  // With no settings file yet, automatic updates are on and there is no stamp, so this read is due
  // and runs one update.
  BridgeResponse first = answer(get_client_settings(*state_));
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.message, "客户端设置已读取");
  EXPECT_EQ(service_.requests_to("/api/clients/rules/manifest").size(), 1u);
  const json &d = *first.data;
  EXPECT_EQ(d["autoUpdateRules"], true);
  EXPECT_EQ(d["startOnBoot"], false);
  EXPECT_EQ(d["routeMode"], "global");
  EXPECT_EQ(d["countryPreference"], "JP");
  EXPECT_EQ(d["strategyMode"], "selected");
  EXPECT_EQ(d["currentVersion"], "1.0.106");
  EXPECT_EQ(d["lastLoginEmail"], "user@example.com");
  ASSERT_TRUE(d["rulesUpdate"].is_object()) << d.dump();
  // The test service serves no pack here: the failure shows only in rulesUpdate.
  EXPECT_EQ(d["rulesUpdate"]["updated"], false) << d.dump();

  // A recent successful update is not due again.
  ClientSettings stamped = load_client_settings();
  // A stamp of the current time is less than a day old, so the next read sends no request.
  stamped.last_rules_update_at = iso_now();
  ASSERT_EQ(save_client_settings(stamped), "");
  BridgeResponse second = answer(get_client_settings(*state_));
  EXPECT_EQ(service_.requests_to("/api/clients/rules/manifest").size(), 1u);
  EXPECT_TRUE((*second.data)["rulesUpdate"].is_null());
  EXPECT_EQ((*second.data)["lastRulesUpdateAt"], *stamped.last_rules_update_at);

  // Automatic updates off: nothing runs.
  stamped.auto_update_rules = false;
  // Without a stamp an update would be due. Because automatic updates are off, the manifest
  // request count stays at one.
  stamped.last_rules_update_at.reset();
  ASSERT_EQ(save_client_settings(stamped), "");
  BridgeResponse third = answer(get_client_settings(*state_));
  EXPECT_EQ(service_.requests_to("/api/clients/rules/manifest").size(), 1u);
  EXPECT_EQ((*third.data)["autoUpdateRules"], false);
  EXPECT_TRUE((*third.data)["lastRulesUpdateAt"].is_null());
}

TEST_F(SettingsCommandsTest, StrategyModeIsAlwaysSelected) {
  {
    std::lock_guard lock(state_->session_mutex);
    state_->session.strategy_mode = "smart";
    state_->session.email = "user@example.com";
  }
  // Whatever mode is asked for, including an empty one, both the answer and the stored mode are
  // "selected".
  for (const char *mode : {"smart", "", "selected"}) {
    BridgeResponse r = answer(set_strategy_mode(*state_, mode));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "已固定使用当前选择线路");
    EXPECT_EQ(r.data->dump(), R"({"strategyMode":"selected"})");
  }
  std::lock_guard lock(state_->session_mutex);
  EXPECT_EQ(state_->session.strategy_mode, "selected");
  // The session file is rewritten with its other fields kept, so the email still reads back.
  auto saved = json::parse(read_file(home_ / ".local/share/HalvoMac/session.json"));
  EXPECT_EQ(saved["strategy_mode"], "selected");
  EXPECT_EQ(saved["email"], "user@example.com");
}

}  // namespace
}  // namespace qv::app::settings
