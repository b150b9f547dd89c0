#include "app/native/texts/language.h"

#include <cstdlib>

namespace qv::native {

namespace {

constexpr std::array<std::string_view, kLanguageCount> kCodes = {"zh", "en", "ru", "ar", "tr", "vi"};

std::string_view first_set_locale() {
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view value(list);
    std::string_view first = value.substr(0, value.find(':'));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

}  // namespace

std::string normalise_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
  std::string tag;
  tag.reserve(locale.size());
  for (char c : locale) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    tag.push_back(c);
  }
  return tag;
}

int language_index_for(std::string_view locale) {
  const std::string tag = normalise_locale(locale);
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    const std::string_view code = kCodes[i];
    if (tag == code) return static_cast<int>(i);
    if (tag.size() > code.size() && tag.compare(0, code.size(), code) == 0 && tag[code.size()] == '-') {
      return static_cast<int>(i);
    }
  }
  return 1;
}

int authorization_language() { return language_index_for(first_set_locale()); }

std::string_view local_text(const LocalText& text) {
  int index = authorization_language();
  if (index < 0) index = 0;
  if (index >= static_cast<int>(kLanguageCount)) index = static_cast<int>(kLanguageCount) - 1;
  return text[static_cast<std::size_t>(index)];
}

}  // namespace qv::native

extern "C" int qv_authorization_language(void) { return qv::native::authorization_language(); }
