// The back end's start-up: boot line in the log, the session rebuilt from the
// file with its token from the stores, the selected line never restored.

#include <gtest/gtest.h>

#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/startup/startup.h"

namespace qv::app {
namespace {

using namespace account::testing;

// The token stores are swapped for in-memory ones holding saved-token, and session.json is written
// in the support directory, so the session can only come from these.
TEST(StartBackEnd, BuildsTheStateFromTheSavedSession) {
  TempHome home;
  MemoryStore protected_store, legacy_store;
  account::set_token_stores_for_tests(account::TokenStores{&protected_store, &legacy_store});
  protected_store.items[MemoryStore::key(account::kSessionTokenItem)] = "saved-token";
  fs::create_directories(home.support());
  std::ofstream(home.support() / "session.json")
      << R"({"email":"a@b.c","selected_line_id":"hk-1","country_preference":"de","route_mode":"global","strategy_mode":""})";

  auto started = start_back_end();
  // The stores are reset before the ASSERT below, which returns early on failure and would
  // otherwise leave them pointing at these locals.
  account::set_token_stores_for_tests(std::nullopt);
  ASSERT_TRUE(started.state) << started.error;
  const ClientSession& s = started.state->session;
  EXPECT_EQ(s.session_token, "saved-token");
  EXPECT_EQ(s.email, "a@b.c");
  EXPECT_FALSE(s.selected_line_id);
  // The country code de is kept upper-cased as DE, and the empty strategy_mode comes back as
  // selected.
  EXPECT_EQ(s.country_preference.text(), "DE");
  EXPECT_EQ(s.route_mode.stored, "global");
  EXPECT_EQ(s.strategy_mode, "selected");
  EXPECT_EQ(started.state->http.settings().user_agent, "Quorvelin/1.0.106");
  ASSERT_TRUE(started.state->prepare_for_display);
  // prepare_for_display must drop the credential in a line's connectUri: secret@ may not appear
  // anywhere in what it returns.
  const nlohmann::json shown = started.state->prepare_for_display(
      std::nullopt, {{"connection", {{"lines", {{{"id", "a"}, {"connectUri", "vless://secret@127.0.0.1:9"}}}}}}}, false);
  EXPECT_EQ(shown.dump().find("secret@"), std::string::npos);
  EXPECT_NE(home.log().find(" application boot\n"), std::string::npos);
}

// Where the application-support directory cannot be made, the session starts
// from the defaults and no stored token is restored.
TEST(StartBackEnd, WithoutTheSupportDirectoryNoTokenIsRestored) {
  TempHome home;
  // A regular file named .local stops the support directory from being created beneath it.
  std::ofstream(home.dir / ".local") << "a file where the directory would go";
  MemoryStore protected_store, legacy_store;
  account::set_token_stores_for_tests(account::TokenStores{&protected_store, &legacy_store});
  protected_store.items[MemoryStore::key(account::kSessionTokenItem)] = "saved-token";
  legacy_store.items[MemoryStore::key(account::kSessionTokenItem)] = "legacy-token";

  auto started = start_back_end();
  account::set_token_stores_for_tests(std::nullopt);
  ASSERT_TRUE(started.state) << started.error;
  const ClientSession& s = started.state->session;
  EXPECT_FALSE(s.session_token);
  EXPECT_FALSE(s.email);
  EXPECT_EQ(s.country_preference.text(), "");
  EXPECT_EQ(s.route_mode.stored, "rule");
  EXPECT_EQ(s.strategy_mode, "selected");
  // Start-up reads neither store into the session and changes neither: both keep their tokens.
  EXPECT_EQ(protected_store.token(), "saved-token") << "the stores are left as they were";
  EXPECT_EQ(legacy_store.token(), "legacy-token");
}

TEST(StartBackEnd, ClientWithoutTrustAnchorsIsRefused) {
  TempHome home;
  auto settings = http::default_client_settings();
  settings.trust_anchors_pem.clear();
  // A client with no trust anchors cannot be created, so start-up returns no state and this error
  // text.
  const auto started = start_back_end(settings);
  EXPECT_FALSE(started.state);
  EXPECT_EQ(started.error, "failed to create HTTP client");
}

}  // namespace
}  // namespace qv::app
