// Account pieces without a network: the session file, the country rule,
// strict base64, the device name, and the token routines' branches over
// in-memory stores.

#include <gtest/gtest.h>

#include "app/backend/account/account_commands.h"
#include "app/backend/account/base64.h"
#include "app/backend/account/device_name.h"
#include "app/backend/account/session_file.h"
#include "app/backend/account/tests/account_fixture.h"

namespace qv::app::account {
namespace {

using namespace testing;

// Each row feeds a text to parse_persisted_session and states whether a session comes back. A null
// email or selected_line_id and unknown keys are accepted. The whole file is rejected for any of
// these: a duplicate key, a wrongly typed value, a null route_mode or country_preference, a
// non-string session_token, truncated JSON, a top-level array, or empty text.
TEST(SessionFile, ReadingRules) {
  // email is optional so that a JSON null can be compared as nullopt; for route_mode and country,
  // an empty string is what a missing key parses to.
  struct Case {
    const char* text;
    bool usable;
    std::optional<std::string> email;
    std::string route_mode;
    std::string country;
  };
  const Case cases[] = {
      {R"({"email":"a@b.c","route_mode":"global","country_preference":"us"})", true, "a@b.c", "global", "us"},
      {R"({"email":null,"selected_line_id":null,"unknown":[1]})", true, std::nullopt, "", ""},
      {R"({"email":"a@b.c","email":"d@e.f"})", false, std::nullopt, "", ""},
      {R"({"email":5})", false, std::nullopt, "", ""},
      {R"({"route_mode":null})", false, std::nullopt, "", ""},
      {R"({"country_preference":null})", false, std::nullopt, "", ""},
      {R"({"session_token":7})", false, std::nullopt, "", ""},
      {R"({"email":"a@b.c")", false, std::nullopt, "", ""},
      {"[]", false, std::nullopt, "", ""},
      {"", false, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = parse_persisted_session(c.text);
    // An ASSERT failure inside the loop ends the whole test, so later rows go unchecked; the field
    // checks below run only for rows that parsed.
    ASSERT_EQ(s.has_value(), c.usable);
    if (!s) continue;
    EXPECT_EQ(s->email, c.email);
    EXPECT_EQ(s->route_mode, c.route_mode);
    EXPECT_EQ(s->country_preference, c.country);
  }
  // An empty session_token is still accepted, and had_session_token records that the key was
  // present, so an empty token can be told apart from a file without the key.
  const auto legacy = parse_persisted_session(R"({"session_token":""})");
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->had_session_token);
  EXPECT_EQ(legacy->session_token, "");
}

// The writer emits five keys in a fixed order with two-space indentation and no trailing newline;
// the defaults are null email and line, empty country, "rule" and "selected".
TEST(SessionFile, WrittenBytes) {
  PersistedSession r;
  EXPECT_EQ(persisted_session_text(r),
            "{\n  \"email\": null,\n  \"selected_line_id\": null,\n  \"country_preference\": \"\",\n"
            "  \"route_mode\": \"rule\",\n  \"strategy_mode\": \"selected\"\n}");
  r.email = "用户@example.com";
  r.selected_line_id = "hk-1";
  r.country_preference = "JP";
  r.route_mode = "foo";
  r.strategy_mode = "selected";
  // The token is set, but the expected text has no token key, so the writer leaves it out; "foo"
  // and the non-ASCII email are written unchanged.
  r.session_token = "never written";
  EXPECT_EQ(persisted_session_text(r),
            "{\n  \"email\": \"用户@example.com\",\n  \"selected_line_id\": \"hk-1\",\n  \"country_preference\": \"JP\",\n"
            "  \"route_mode\": \"foo\",\n  \"strategy_mode\": \"selected\"\n}");
}

// The one reading of a country the user names: the session's rule (Unicode
// white space, line breaks included, trimmed; ASCII upper case).
TEST(SessionFile, CountryPreference) {
  // An expected "" means blank input gives a valid empty code, while nullopt means rejection:
  // wrong length, digits, inner space and non-ASCII input are rejected.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" us ", "US"}, {"", ""}, {"  ", ""}, {"usa", std::nullopt}, {"U1", std::nullopt},
      {"\xC3\xA9", std::nullopt}, {"jP", "JP"}, {"\xE3\x80\x80" "de", "DE"},
      {"\nus\r\n", "US"}, {"\xE2\x80\xA8jp", "JP"}, {"stra\xC3\x9F" "e", std::nullopt}, {"\xC3\x9F", std::nullopt},
      {"u s", std::nullopt}, {"\xFFus", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    const auto code = country_from_user_text(in);
    // Presence is compared first, so text() is only called when both sides hold a value.
    ASSERT_EQ(code.has_value(), out.has_value()) << in;
    if (code) {
      EXPECT_EQ(code->text(), *out) << in;
    }
  }
}

// Any stored text other than exactly "global" (other case, a leading space, empty or unknown)
// reads as Rule.
TEST(SessionFile, RouteModeReadsGlobalOnlyWhenExactlyGlobal) {
  for (const char* stored : {"rule", "Global", " global", "GLOBAL", "", "foo"}) {
    EXPECT_EQ(RouteModeSetting{stored}.mode(), helper::RouteMode::Rule) << stored;
  }
  EXPECT_EQ(RouteModeSetting{"global"}.mode(), helper::RouteMode::Global);
  // set overwrites whatever was stored with the canonical text, so "foo" becomes "global".
  RouteModeSetting setting{"foo"};
  setting.set(helper::RouteMode::Global);
  EXPECT_EQ(setting.stored, "global");
}

// SetUp routes the token routines to two in-memory stores and TearDown passing nullopt undoes
// that; gtest builds a new fixture, with fresh stores and home, for each test.
class SessionAtStartup : public ::testing::Test {
 protected:
  void SetUp() override { set_token_stores_for_tests(TokenStores{&protected_store, &legacy_store}); }
  void TearDown() override { set_token_stores_for_tests(std::nullopt); }
  // The support folder is created first because the stream cannot open a file in a missing folder;
  // binary mode keeps the text byte for byte.
  void write(const std::string& text) {
    fs::create_directories(home.support());
    std::ofstream(home.support() / "session.json", std::ios::binary) << text;
  }
  TempHome home;
  MemoryStore protected_store;
  MemoryStore legacy_store;
};

// load_session_at_startup fills defaults and tidies the country. Empty route and strategy become
// "rule" and "selected", " jp " becomes "JP", and an invalid "usa" becomes empty rather than
// failing. An unreadable file yields defaults with no email. In every row, no line or token is
// taken from the file.
TEST_F(SessionAtStartup, StartsFromTheFile) {
  struct Case {
    const char* text;
    std::optional<std::string> email;
    std::string route_mode, strategy_mode, country;
  };
  const Case cases[] = {
      {R"({"email":"a@b.c","route_mode":"","strategy_mode":"","country_preference":" jp "})", "a@b.c", "rule",
       "selected", "JP"},
      {R"({"email":"a@b.c","route_mode":"foo","country_preference":"usa"})", "a@b.c", "foo", "selected", ""},
      {R"({"email":"a@b.c","email":"x"})", std::nullopt, "rule", "selected", ""},
      {R"({"email":1})", std::nullopt, "rule", "selected", ""},
      {"garbage", std::nullopt, "rule", "selected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each write truncates the same file, so each row starts from its own text only.
    write(c.text);
    const auto s = load_session_at_startup();
    EXPECT_EQ(s.email, c.email);
    EXPECT_EQ(s.route_mode.stored, c.route_mode);
    EXPECT_EQ(s.strategy_mode, c.strategy_mode);
    EXPECT_EQ(s.country_preference.text(), c.country);
    EXPECT_FALSE(s.selected_line_id);
    EXPECT_FALSE(s.session_token);
  }
}

TEST_F(SessionAtStartup, TokenBranches) {
  // Protected store first.
  protected_store.items[MemoryStore::key(kSessionTokenItem)] = "p-token";
  legacy_store.items[MemoryStore::key(kSessionTokenItem)] = "l-token";
  // The argument is the token read from the session file; nullopt means the file had none.
  EXPECT_EQ(restore_session_token(std::nullopt), "p-token");
  // Legacy token migrates when the protected store has none.
  protected_store.items.clear();
  EXPECT_EQ(restore_session_token(std::nullopt), "l-token");
  // Migration writes the token into the protected store and deletes it from the legacy one, so the
  // next restore takes the first branch.
  EXPECT_EQ(protected_store.token(), "l-token");
  EXPECT_EQ(legacy_store.token(), std::nullopt);
  // Not UTF-8: unusable, not deleted, no fallback to the file's token.
  protected_store.items[MemoryStore::key(kSessionTokenItem)] = "\xFF\xFE";
  EXPECT_EQ(restore_session_token(std::string("file-token")), std::nullopt);
  EXPECT_EQ(protected_store.token(), "\xFF\xFE");
  EXPECT_NE(home.log().find("session token restore failed: macOS Keychain 中的登录凭证编码无效"), std::string::npos);
  // A legacy store that fails (not "absent") stops the restore: the file's token is not tried.
  protected_store.items.clear();
  legacy_store.fail_status = native::kStatusFailed;
  EXPECT_EQ(restore_session_token(std::string("file-token")), std::nullopt);
  EXPECT_EQ(protected_store.token(), std::nullopt);
  legacy_store.fail_status.reset();
  // An unavailable protected store sends the token to the legacy one without a failure line.
  protected_store.fail_status = native::kStatusUnavailable;
  // The token is trimmed before storing (" t " is stored as "t"), and an empty return means
  // success; a non-empty return is the failure text.
  EXPECT_EQ(store_session_token(std::string(" t ")), "");
  EXPECT_EQ(legacy_store.token(), "t");
  EXPECT_EQ(home.log().find("protected keychain write failed"), std::string::npos);
  // A locked protected store, unlike an unavailable one, is logged with its status before the
  // fallback write.
  protected_store.fail_status = native::kStatusLocked;
  EXPECT_EQ(store_session_token(std::string("t2")), "");
  EXPECT_NE(home.log().find("protected keychain write failed, falling back to legacy keychain: store refused (-25308)"),
            std::string::npos);
  legacy_store.fail_status = native::kStatusFailed;
  // With both stores refusing, the legacy store's error becomes the returned text.
  EXPECT_EQ(store_session_token(std::string("t3")), "保存 macOS 登录凭证失败：store refused (-25293)");
  // Storing nullopt deletes from both stores; both refusals are joined in one text, protected
  // first, each with its own status.
  EXPECT_EQ(store_session_token(std::nullopt),
            "删除 macOS 登录凭证失败：受保护钥匙串：store refused (-25308)；登录钥匙串：store refused (-25293)");
}

// A plain file occupies the data folder's path, so the folder cannot be made; save_session then
// stops before any token store is written.
TEST_F(SessionAtStartup, SaveWithoutADirectoryChangesNothing) {
  fs::create_directories(home.dir / ".local/share");
  std::ofstream(home.dir / ".local/share/HalvoMac") << "a file in the way";
  ClientSession s;
  s.session_token = "t";
  save_session(s);
  EXPECT_EQ(protected_store.token(), std::nullopt);
}

// Only standard-alphabet input, padded to a multiple of four with zero unused bits, decodes.
// Missing, extra, leading or inner padding, newlines and URL-safe characters give nullopt; empty
// input decodes to empty.
TEST(StrictBase64, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},          {"Zg==", "f"},          {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zh==", std::nullopt},  // unused bits set
      {"Zm9=", std::nullopt},  // unused bits set
      {"Zg=", std::nullopt},   {"Zg", std::nullopt}, {"Zg==Zg==", std::nullopt}, {"Z===", std::nullopt},
      {"Zm9v\n", std::nullopt}, {"Zm-_", std::nullopt}, {"=Zg=", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_decode_strict(in), out) << in;
  // The same two bytes show both alphabets: the url form uses - and _ with no padding, the
  // standard form uses + and / padded to four.
  EXPECT_EQ(base64url_encode_unpadded("\xFB\xFF"), "-_8");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

// The first candidate that is non-empty after trimming and collapsing runs of white space wins.
// "MacOS" is passed over, "Linux" is used when nothing remains, and the result is cut to 64
// characters.
TEST(DeviceName, ChoiceAndHeader) {
  EXPECT_EQ(choose_device_name({std::string("  Work   Laptop \n"), std::string("host")}), "Work Laptop");
  EXPECT_EQ(choose_device_name({std::string("MacOS"), std::string("build-box\n")}), "build-box");
  EXPECT_EQ(choose_device_name({std::nullopt, std::string(" "), std::nullopt}), "Linux");
  EXPECT_EQ(choose_device_name({std::string(70, 'a')}), std::string(64, 'a'));
  std::string seventy, sixty_four;
  for (int i = 0; i < 70; ++i) seventy += "\xE6\xB5\x8B";  // 测: cut by characters, not bytes
  for (int i = 0; i < 64; ++i) sixty_four += "\xE6\xB5\x8B";
  EXPECT_EQ(choose_device_name({seventy}), sixty_four);
  // Apostrophe, space and each UTF-8 byte are written as uppercase %XX.
  EXPECT_EQ(device_name_header_value("Bob's 电脑"), "Bob%27s%20%E7%94%B5%E8%84%91");
  // The PRETTY_HOSTNAME line is read, its quotes removed and backslash escapes undone; text
  // without that key gives nullopt.
  EXPECT_EQ(pretty_hostname("ICON_NAME=computer\nPRETTY_HOSTNAME=\"Anna's \\\"Box\\\"\"\n"), "Anna's \"Box\"");
  EXPECT_EQ(pretty_hostname("CHASSIS=laptop\n"), std::nullopt);
}

// The rows accept 4 to 32 lowercase letters or digits; 3 or 33 characters, a hyphen and upper case
// are rejected.
TEST(AccountRules, DeviceIdsAndIdempotencyKeys) {
  EXPECT_TRUE(valid_device_id("abcd"));
  EXPECT_TRUE(valid_device_id(std::string(32, '9')));
  EXPECT_FALSE(valid_device_id("abc"));
  EXPECT_FALSE(valid_device_id(std::string(33, 'a')));
  EXPECT_FALSE(valid_device_id("ab-cd"));
  EXPECT_FALSE(valid_device_id("ABCD"));
  // Keys are the given name, a hyphen and 22 more characters: 6 + 22 = 28 for "macos"; two calls
  // differ.
  const auto a = new_idempotency_key("macos");
  const auto b = new_idempotency_key("macos");
  EXPECT_EQ(a.size(), 6u + 22u);
  EXPECT_EQ(a.rfind("macos-", 0), 0u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv::app::account
