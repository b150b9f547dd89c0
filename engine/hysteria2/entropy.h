#pragma once
// The operating system's entropy source, read in pieces of at most 256 bytes.

#include <cstdint>
#include <span>

namespace qc::hysteria2 {

// Fills the whole buffer, or returns false (the buffer's content is then unspecified).
bool fill_secure_random(std::span<std::uint8_t> out) noexcept;

// Tests replace the source to exercise entropy failures; nullptr restores getentropy.
using EntropySource = bool (*)(std::span<std::uint8_t> out);
void set_entropy_source_for_testing(EntropySource source) noexcept;

}  // namespace qc::hysteria2
