#pragma once
// The language of every native text (alerts, the administrator prompt, the
// cleanup messages): index 0 to 5 for "zh", "en", "ru", "ar", "tr", "vi".
//
// The window's page says which language it shows, and tells the shell each
// time that changes: from then on the native texts use the page's language,
// so an alert never speaks another language than the window beneath it.
// Until the page has said anything, the desktop locale decides: Linux has no
// list of preferred languages, so the first set one of LANGUAGE (its first
// entry), LC_ALL, LC_MESSAGES and LANG stands in for it. Locale names are
// normalised first ("zh_CN.UTF-8" -> "zh-cn"; "C", "POSIX" and an empty value
// -> "en"), then the first code that equals the tag, or that followed by "-"
// begins it, wins; anything else is English.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::native {

inline constexpr std::size_t kLanguageCount = 6;
using LocalText = std::array<std::string_view, kLanguageCount>;

// Lower case, codeset and modifier removed, "_" turned into "-".
std::string normalise_locale(std::string_view locale);
// The index for one already chosen locale name (normalised here).
int language_index_for(std::string_view locale);
// The index of the page's language once the page has told it, else the one
// of this process's environment.
int authorization_language();

// The page's language code ("zh-CN", "en", "ru", "ar", "tr", "vi", in any
// letter case, a region allowed after "-"), from any thread. A code that
// names none of the six languages changes nothing and answers false.
bool use_page_language(std::string_view code);
// Forgets the page's language (tests; a new page says it again).
void forget_page_language();
// The text of the current language.
std::string_view local_text(const LocalText& text);

}  // namespace qv::native

extern "C" int qv_authorization_language(void);
