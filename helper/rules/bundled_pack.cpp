#include "helper/rules/bundled_pack.h"

// Names the pack's digest, so a new pack changes this file's preprocessed text
// and no compiler cache hands back an object with the old bytes.
#include "qv_bundled_rules_digest.h"

// The section is allocated and read-only; its name is a C identifier so the
// linker provides __start_qv_rules and __stop_qv_rules.
asm(".pushsection qv_rules,\"a\",@progbits\n"
    ".incbin \"" QV_BUNDLED_RULES_PATH "\"\n"
    ".popsection\n");

extern "C" {
extern const std::uint8_t __start_qv_rules[] __attribute__((weak, visibility("hidden")));
extern const std::uint8_t __stop_qv_rules[] __attribute__((weak, visibility("hidden")));

const std::uint8_t* qv_bundled_rules(std::size_t* size) {
  const std::uint8_t* begin = __start_qv_rules;
  const std::uint8_t* end = __stop_qv_rules;
  const bool present = begin != nullptr && end != nullptr && end > begin;
  if (size != nullptr) *size = present ? static_cast<std::size_t>(end - begin) : 0;
  return present ? begin : nullptr;
}
}

namespace qv::helper::rules {

std::span<const std::uint8_t> bundled_pack() {
  std::size_t size = 0;
  const std::uint8_t* bytes = qv_bundled_rules(&size);
  return bytes == nullptr ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(bytes, size);
}

static_assert(sizeof(QV_BUNDLED_RULES_SHA256) == 65, "digest of the embedded pack");

}  // namespace qv::helper::rules
