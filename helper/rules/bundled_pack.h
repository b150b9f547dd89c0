#pragma once
// The rule pack the daemon carries in its own executable, in the ELF section
// "qv_rules" (reached through the linker's __start_/__stop_ symbols). It is
// written at build time from bundled/rule_sources.json by the tests' rule-pack
// writer, so the daemon always ships a complete, valid pack.

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
// The embedded pack's bytes, valid for the life of the process; stores the size
// through `size` (0 and null when the section is missing). `size` may be null.
const std::uint8_t* qv_bundled_rules(std::size_t* size);
}

namespace qv::helper::rules {

std::span<const std::uint8_t> bundled_pack();

}  // namespace qv::helper::rules
