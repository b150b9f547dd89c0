// The native text language from the locale environment, the cleanup messages
// and the removal of the stale runtime configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/backend/files/client_files.h"
#include "app/native/helper_client/language.h"
#include "app/native/helper_client/native_texts.h"
#include "app/native/helper_client/privileged_cleanup.h"
#include "app/native/helper_client/tests/test_daemon.h"

namespace qv::native {
namespace {

// Clears the four locale variables for one scope and, on destruction, restores only those that
// were set before. Each case therefore starts from an empty locale environment.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  // Unsets every variable first, so values a case set where none existed before do not leak into
  // later tests.
  ~LocaleEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Each locale is checked three ways: the pure mapping language_index_for,
// qv_authorization_language reading LANG, and local_text of the alert title. Case is ignored, as
// "AR" shows, and region or encoding suffixes do not change the language, so zh_TW maps like
// zh_CN. Unknown, empty, C and POSIX names, and near misses like "zhx", fall back to index 1.
TEST(Language, LocaleNamesPickTheirTexts) {
  struct Case {
    const char* locale;
    int index;
    const char* title;
  } cases[] = {
      {"zh_CN.UTF-8", 0, "暂时无法连接"}, {"zh_TW", 0, "暂时无法连接"},
      {"ru_RU", 2, "Не удалось подключиться"}, {"ar_SA.UTF-8", 3, "تعذر الاتصال"},
      {"tr", 4, "Bağlanılamadı"},           {"vi_VN", 5, "Chưa thể kết nối"},
      {"C", 1, "Couldn't connect"},         {"POSIX", 1, "Couldn't connect"},
      {"", 1, "Couldn't connect"},          {"en_GB", 1, "Couldn't connect"},
      {"fr_FR.UTF-8", 1, "Couldn't connect"}, {"pt_BR", 1, "Couldn't connect"},
      {"sr_RS@latin", 1, "Couldn't connect"}, {"zhx", 1, "Couldn't connect"},
      {"AR", 3, "تعذر الاتصال"},
  };
  for (auto& c : cases) {
    LocaleEnvironment environment;
    setenv("LANG", c.locale, 1);
    EXPECT_EQ(language_index_for(c.locale), c.index) << c.locale;
    EXPECT_EQ(qv_authorization_language(), c.index) << c.locale;
    EXPECT_EQ(local_text(texts::kAlertTitle), c.title) << c.locale;
  }
}

// A non-empty LANGUAGE wins, and its first entry decides for "ru:en". An empty LANGUAGE is skipped
// in favour of LC_ALL, then LC_MESSAGES, then LANG. With none set the index is 1.
TEST(Language, EnvironmentPrecedence) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    int index;
  } cases[] = {
      {{{"LANGUAGE", "ru:en"}, {"LC_ALL", "tr_TR.UTF-8"}, {"LANG", "vi_VN"}}, 2},
      {{{"LANGUAGE", ""}, {"LC_ALL", "tr_TR.UTF-8"}, {"LANG", "vi_VN"}}, 4},
      {{{"LC_MESSAGES", "ar_EG"}, {"LANG", "vi_VN"}}, 3},
      {{{"LANG", "vi_VN"}}, 5},
      {{}, 1},
  };
  for (auto& c : cases) {
    LocaleEnvironment environment;
    for (auto& [name, value] : c.set) setenv(name, value, 1);
    EXPECT_EQ(authorization_language(), c.index);
  }
}

TEST(PrivilegedCleanup, FriendlyErrorsInTheUsersLanguage) {
  // One guard covers the whole loop, and each case overwrites LANG.
  LocaleEnvironment environment;
  struct Case {
    const char* locale;
    const char* error;
    std::optional<std::string> message;
  } cases[] = {
      {"en_US", "QUORVELIN_VPN_AUTH_CANCELLED",
       "VPN permission was not granted. You can click Connect again when you are ready."},
      {"zh_CN", "QUORVELIN_VPN_AUTH_FAILED:-1", "未能完成 VPN 系统授权，请再次连接并使用这台 Mac 的管理员账号授权。"},
      {"vi", "prefix QUORVELIN_VPN_AUTH_CANCELLED suffix", "Chưa cấp quyền VPN. Bạn có thể nhấn kết nối để thử lại."},
      {"tr_TR", "QUORVELIN_VPN_AUTH_FAILED:-1700", "VPN izni tamamlanamadı. Bu Mac'in yönetici hesabıyla yeniden bağlanın."},
      {"en_US", "something else", std::nullopt},
  };
  for (auto& c : cases) {
    setenv("LANG", c.locale, 1);
    // The code may appear anywhere in the error text and may carry a suffix such as ":-1".
    EXPECT_EQ(friendly_error(c.error), c.message) << c.error;
  }
  EXPECT_FALSE(previous_engine_present());
}

TEST(PrivilegedCleanup, ClearsOnlyTheStaleRuntimeConfiguration) {
  // Points the application-support directory at a scratch home so the real one is untouched. The
  // override is reset at the end of the test.
  testing::Scratch home;
  app::set_home_directory_for_tests(home.path());
  const auto dir = app::app_support_dir();
  ASSERT_TRUE(dir.ok()) << dir.error;
  std::ofstream(dir.dir / "config.json") << "{}";
  std::ofstream(dir.dir / "settings.json") << "{}";
  clear_persisted_runtime_config();
  EXPECT_FALSE(std::filesystem::exists(dir.dir / "config.json"));
  // Only config.json is removed; other files in the same directory stay.
  EXPECT_TRUE(std::filesystem::exists(dir.dir / "settings.json"));
  clear_persisted_runtime_config();  // a missing file is no failure
  app::set_home_directory_for_tests({});
}

}  // namespace
}  // namespace qv::native
