#pragma once
// Country codes as the daemon reads them from a configuration and from the
// engine's status: trimmed of blanks, upper-cased by the ASCII rule (as every
// country code of the system), and counted in user-perceived characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::helper {

// Removes the Unicode space separators (Zs) and the tab at both ends; line
// breaks stay. Invalid UTF-8 is left as it is.
std::string trim_blanks(std::string_view text);

// "a"-"z" become "A"-"Z"; every other byte stays.
std::string ascii_upper(std::string_view text);

// The trimmed, upper-cased country a configuration asks for ("" for none).
std::string requested_country(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters) for the
// texts a country field can hold: combining marks, variation selectors,
// emoji modifiers and zero-width joins attach to the character before them,
// and two regional indicators make one flag. Invalid UTF-8 counts per byte.
std::size_t perceived_length(std::string_view text);

}  // namespace qv::helper
