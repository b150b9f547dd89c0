/*
 * Maps a locale name or a page language code onto one of six text indices and picks that entry
 * from a LocalText. A code accepted by use_page_language is stored in an atomic and wins over the
 * environment until forget_page_language clears it. Until then, authorization_language normalises
 * the first set locale variable and falls back to English. The atomic lets the page's code arrive
 * on any thread while texts are read elsewhere.
 */
#include "app/native/texts/language.h"

#include <atomic>
#include <cstdlib>

namespace qv::native {

namespace {

// The order matches LocalText's order and is scanned front to back, so the first matching code
// decides.
constexpr std::array<std::string_view, kLanguageCount> kCodes = {"zh", "en", "ru", "ar", "tr", "vi"};

// The page's language index; -1 until the page has told one.
std::atomic<int> g_page_language{-1};

// The index of the first code that equals the normalised tag or begins it
// followed by "-"; -1 for none.
int matching_code(const std::string& tag) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    const std::string_view code = kCodes[i];
    if (tag == code) return static_cast<int>(i);
    // A code followed by "-" also matches. For "zh-cn", tag[2] is '-' so index 0 wins, but "zhx"
    // has 'x' there and falls through to -1.
    if (tag.size() > code.size() && tag.compare(0, code.size(), code) == 0 && tag[code.size()] == '-') {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string_view first_set_locale() {
  // Only the first colon-separated entry of LANGUAGE counts, so "ru:en" gives "ru". An empty
  // LANGUAGE or one starting with ':' falls on to the later variables.
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view value(list);
    std::string_view first = value.substr(0, value.find(':'));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  // With nothing set, the empty view normalises to "en".
  return {};
}

}  // namespace

std::string normalise_locale(std::string_view locale) {
  // The modifier is cut before the codeset: "sr_RS@latin" becomes "sr_RS" and "zh_CN.UTF-8"
  // becomes "zh-cn".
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
  const int index = matching_code(normalise_locale(locale));
  // An unmatched locale gives index 1, English.
  return index >= 0 ? index : 1;
}

int authorization_language() {
  const int page = g_page_language.load(std::memory_order_acquire);
  // The acquire load pairs with the release stores below.
  return page >= 0 ? page : language_index_for(first_set_locale());
}

bool use_page_language(std::string_view code) {
  // A page's code is a short tag of letters and "-"; nothing else is looked at.
  if (code.empty() || code.size() > 16 ||
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos) {
    return false;
  }
  // Only letter case is folded here; '_' and '.' were already refused, so "en_US.UTF-8" answers
  // false.
  std::string tag(code);
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const int index = matching_code(tag);
  // A refused code leaves the stored index as it was.
  if (index < 0) return false;
  g_page_language.store(index, std::memory_order_release);
  return true;
}

void forget_page_language() { g_page_language.store(-1, std::memory_order_release); }

std::string_view local_text(const LocalText& text) {
  int index = authorization_language();
  // Clamping keeps the array index within its six entries whatever index arrives.
  if (index < 0) index = 0;
  if (index >= static_cast<int>(kLanguageCount)) index = static_cast<int>(kLanguageCount) - 1;
  return text[static_cast<std::size_t>(index)];
}

}  // namespace qv::native

extern "C" int qv_authorization_language(void) { return qv::native::authorization_language(); }
