#pragma once
// Country texts as the daemon reads them from the engine's status, counted in
// user-perceived characters. (A requested country is read once, by
// CountryCode in helper/protocol.)

#include <cstddef>
#include <string_view>

namespace qv::helper {

// Number of user-perceived characters (extended grapheme clusters) for the
// texts a country field can hold: combining marks, variation selectors,
// emoji modifiers and zero-width joins attach to the character before them,
// and two regional indicators make one flag. Invalid UTF-8 counts per byte.
std::size_t perceived_length(std::string_view text);

}  // namespace qv::helper
