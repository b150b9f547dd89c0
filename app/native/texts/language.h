#pragma once
// The language of every native text (alerts, the administrator prompt, the
// cleanup messages): index 0 to 5 for "zh", "en", "ru", "ar", "tr", "vi".
//
// Linux has no list of preferred languages, so the first set one of LANGUAGE
// (its first entry), LC_ALL, LC_MESSAGES and LANG stands in for it. Locale
// names are normalised first ("zh_CN.UTF-8" -> "zh-cn"; "C", "POSIX" and an
// empty value -> "en"), then the first code that equals the tag, or that
// followed by "-" begins it, wins; anything else is English.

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
// The index for this process's environment.
int authorization_language();
// The text of the current language.
std::string_view local_text(const LocalText& text);

}  // namespace qv::native

extern "C" int qv_authorization_language(void);
