// The native text language from the locale environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/backend/files/client_files.h"
#include "app/native/texts/language.h"
#include "app/native/texts/native_texts.h"

namespace qv::native {
namespace {

// Saves and clears the four locale variables, then restores them on destruction, so each case sees
// only what it sets.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      // Unsets even absent names, so every case starts from an empty locale environment.
      unsetenv(name);
    }
  }
  ~LocaleEnvironment() {
    // Unsets first, so a variable the test set but that was absent before is not left behind.
    for (const char* name : kNames) unsetenv(name);
    for (auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // These are the same four names first_set_locale reads, in its order of precedence.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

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
  // Only LANG is set, so it decides through all three routes. No page language is stored here,
  // since the page test ends by forgetting it. "zhx" gives 1 because 'x' follows "zh", and "AR"
  // gives 3 once lower-cased.
  for (auto& c : cases) {
    LocaleEnvironment environment;
    setenv("LANG", c.locale, 1);
    EXPECT_EQ(language_index_for(c.locale), c.index) << c.locale;
    EXPECT_EQ(qv_authorization_language(), c.index) << c.locale;
    EXPECT_EQ(local_text(texts::kAlertTitle), c.title) << c.locale;
  }
}

// LANGUAGE's first entry "ru" beats LC_ALL (2). An empty LANGUAGE is skipped for LC_ALL's "tr"
// (4), and an empty environment gives English (1).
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

// The page's language wins over the desktop locale once the page has said
// it; a code that names no language of ours changes nothing.
TEST(Language, PageLanguageOverridesTheDesktopLocale) {
  LocaleEnvironment environment;
  setenv("LANG", "zh_CN.UTF-8", 1);
  // Clears any page language stored before this test.
  forget_page_language();
  EXPECT_EQ(local_text(texts::kAlertTitle), "暂时无法连接") << "before the page says anything";
  struct Case {
    const char* code;
    bool taken;
    const char* title;  // the title afterwards
  } cases[] = {
      {"en", true, "Couldn't connect"},
      {"ar", true, "تعذر الاتصال"},
      {"fr", false, "تعذر الاتصال"},
      {"", false, "تعذر الاتصال"},
      {"C", false, "تعذر الاتصال"},
      {"ru\n", false, "تعذر الاتصال"},
      {"en_US.UTF-8", false, "تعذر الاتصال"},
      {"zh-CN", true, "暂时无法连接"},
      {"TR", true, "Bağlanılamadı"},
      {"vi-VN", true, "Chưa thể kết nối"},
      {"ru", true, "Не удалось подключиться"},
  };
  // The cases run in order, so each refused code keeps the Arabic title set by "ar". "ru\n" fails
  // the character check, and "en_US.UTF-8" fails on '_' and '.'.
  for (auto& c : cases) {
    EXPECT_EQ(use_page_language(c.code), c.taken) << c.code;
    EXPECT_EQ(local_text(texts::kAlertTitle), c.title) << c.code;
  }
  // The desktop locale no longer decides; forgetting the page brings it back.
  setenv("LANG", "tr_TR", 1);
  // LANG is now Turkish, but the stored "ru" still gives 2. Forgetting it returns to LANG's 4.
  EXPECT_EQ(authorization_language(), 2);
  forget_page_language();
  EXPECT_EQ(authorization_language(), 4);
}

}  // namespace
}  // namespace qv::native
