// The session token in real stores: gnome-keyring on a private bus (the
// protected store) and the kernel's user keyring (the fallback), with the
// start-up restore and the migrations.

#include <gtest/gtest.h>
#include <keyutils.h>

#include "app/backend/account/session_file.h"
#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/account/tests/private_keyring.h"

namespace qv::app::account {
namespace {

using namespace testing;

class TokenStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kernel keys of concurrent tests stay apart.
    native::set_kernel_key_prefix_for_tests("qvtest-" + std::to_string(getpid()));
    // Some container profiles forbid the keyring system calls altogether.
    if (auto e = kernel().write(kSessionTokenItem, "probe")) {
      GTEST_SKIP() << "the kernel keyring is not usable here: " << e->display();
    }
    kernel().remove(kSessionTokenItem);
  }
  void TearDown() override {
    kernel().remove(kSessionTokenItem);
    native::set_kernel_key_prefix_for_tests("quorvelin");
  }
  static native::SecretStore& kernel() { return native::kernel_keyring_store(); }
  static native::SecretStore& secret_service() { return native::secret_service_store(); }
  static std::optional<std::string> token_in(native::SecretStore& store) {
    auto r = store.read(kSessionTokenItem);
    if (auto* e = std::get_if<native::StoreError>(&r)) {
      ADD_FAILURE() << e->display();
      return std::nullopt;
    }
    return std::get<std::optional<std::string>>(r);
  }
  void write_session_file(const std::string& text) {
    fs::create_directories(home.support());
    std::ofstream(home.support() / "session.json", std::ios::binary) << text;
  }
  TempHome home;
};

TEST_F(TokenStorage, SurvivesARestartInGnomeKeyring) {
  if (!PrivateKeyring::available()) GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";
  PrivateKeyring keyring;
  ClientSession session;
  session.email = "user@example.com";
  session.session_token = "  token-abc \n";
  save_session(session);
  EXPECT_EQ(token_in(secret_service()), "token-abc");
  EXPECT_EQ(token_in(kernel()), std::nullopt);
  EXPECT_EQ(read_file(home.support() / "session.json").find("token"), std::string::npos);

  // The next start of the application finds it again.
  const ClientSession restored = load_session_at_startup();
  EXPECT_EQ(restored.session_token, "token-abc");
  EXPECT_EQ(restored.email, "user@example.com");

  // Sign-out deletes it from both stores.
  clear_session_file();
  EXPECT_EQ(token_in(secret_service()), std::nullopt);
  EXPECT_FALSE(load_session_at_startup().session_token);
}

TEST_F(TokenStorage, WithoutASessionBusTheKernelKeyringIsUsedQuietly) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ASSERT_EQ(store_session_token(std::string("token-kernel")), "");
  EXPECT_EQ(token_in(kernel()), "token-kernel");
  EXPECT_EQ(home.log().find("protected keychain write failed"), std::string::npos);
  EXPECT_EQ(restore_session_token(std::nullopt), "token-kernel");
  EXPECT_NE(home.log().find("protected keychain unavailable for this build, using legacy keychain"), std::string::npos);
  // Deleting cannot reach the protected store: that is reported, and the fallback is still cleared.
  const std::string failure = store_session_token(std::string("  "));
  EXPECT_EQ(failure.rfind("删除 macOS 登录凭证失败：受保护钥匙串：", 0), 0u) << failure;
  EXPECT_NE(failure.find("(-34018)"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("登录钥匙串："), std::string::npos) << failure;
  EXPECT_EQ(token_in(kernel()), std::nullopt);
}

// The application outlives a session bus (a desktop session restarted under
// it): the next use of the protected store reaches the bus that is there now.
TEST_F(TokenStorage, TheProtectedStoreFollowsANewSessionBus) {
  if (!PrivateKeyring::available()) GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";
  {
    PrivateKeyring first;
    ASSERT_EQ(store_session_token(std::string("token-one")), "");
    EXPECT_EQ(token_in(secret_service()), "token-one");
  }
  PrivateKeyring second;
  ASSERT_EQ(store_session_token(std::string("token-two")), "");
  EXPECT_EQ(token_in(secret_service()), "token-two");
  EXPECT_EQ(token_in(kernel()), std::nullopt) << "the token went to the fallback store";
  EXPECT_EQ(restore_session_token(std::nullopt), "token-two");
}

TEST_F(TokenStorage, LockedCollectionIsAnErrorNotAPrompt) {
  if (!PrivateKeyring::available()) GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";
  PrivateKeyring keyring;
  ASSERT_EQ(store_session_token(std::string("before-lock")), "");
  keyring.lock();
  // Reading a locked item fails without a dialog; the fallback store has nothing.
  const auto read = secret_service().read(kSessionTokenItem);
  ASSERT_TRUE(std::holds_alternative<native::StoreError>(read));
  EXPECT_EQ(std::get<native::StoreError>(read).status, native::kStatusLocked);
  EXPECT_EQ(restore_session_token(std::nullopt), std::nullopt);
  EXPECT_NE(home.log().find("protected keychain read failed, trying legacy keychain: the Secret Service collection "
                            "is locked (-25308)"),
            std::string::npos);
  // Writing is refused too, logged, and lands in the fallback store.
  ASSERT_EQ(store_session_token(std::string("after-lock")), "");
  EXPECT_NE(home.log().find("protected keychain write failed, falling back to legacy keychain: the Secret Service "
                            "collection is locked (-25308)"),
            std::string::npos);
  EXPECT_EQ(token_in(kernel()), "after-lock");
  // Deleting reports the locked store and still clears the fallback.
  EXPECT_EQ(store_session_token(std::nullopt),
            "删除 macOS 登录凭证失败：受保护钥匙串：the Secret Service collection is locked (-25308)");
  EXPECT_EQ(token_in(kernel()), std::nullopt);
}

TEST_F(TokenStorage, KernelKeyringTokenMovesIntoGnomeKeyring) {
  if (!PrivateKeyring::available()) GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";
  PrivateKeyring keyring;
  ASSERT_FALSE(kernel().write(kSessionTokenItem, "legacy-kernel-token"));
  EXPECT_EQ(restore_session_token(std::nullopt), "legacy-kernel-token");
  EXPECT_EQ(token_in(secret_service()), "legacy-kernel-token");
  EXPECT_EQ(token_in(kernel()), std::nullopt);
  EXPECT_NE(home.log().find("session token migrated to protected keychain"), std::string::npos);
}

TEST_F(TokenStorage, PlaintextTokenInTheSessionFileIsMovedOut) {
  if (!PrivateKeyring::available()) GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";
  PrivateKeyring keyring;
  write_session_file(R"({"email":"a@b.c","session_token":" file-token ","route_mode":"global","selected_line_id":"x"})");
  const ClientSession s = load_session_at_startup();
  EXPECT_EQ(s.session_token, " file-token ");
  EXPECT_EQ(token_in(secret_service()), "file-token");
  EXPECT_EQ(s.route_mode.stored, "global");
  EXPECT_FALSE(s.selected_line_id) << "the selected line is not restored";
  EXPECT_EQ(read_file(home.support() / "session.json"),
            "{\n  \"email\": \"a@b.c\",\n  \"selected_line_id\": \"x\",\n  \"country_preference\": \"\",\n"
            "  \"route_mode\": \"global\",\n  \"strategy_mode\": \"selected\"\n}");
  // When the store already holds a token, the file's is dropped but the file still rewritten.
  write_session_file(R"({"email":"a@b.c","session_token":"older"})");
  EXPECT_EQ(load_session_at_startup().session_token, "file-token");
  EXPECT_EQ(read_file(home.support() / "session.json").find("older"), std::string::npos);
}

}  // namespace
}  // namespace qv::app::account
