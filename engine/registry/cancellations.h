#pragma once
// The process-wide table of start cancellation tokens: the daemon makes one
// before a start or update and may cancel it while that call still waits.

#include <cstdint>
#include <optional>

#include "contract/cancellation_token.h"

namespace qc::registry {

// Registers a fresh token and answers its id (never 0; the first id is 1).
std::uint64_t new_start_cancellation();
// Cancels the token registered under id; false for an unknown id.
bool cancel_start(std::uint64_t id);
// Forgets the id; a start or update already holding the token keeps it.
void release_start_cancellation(std::uint64_t id);
// The token registered under id, shared; absent for an unknown id.
std::optional<contract::CancellationToken> find_start_cancellation(std::uint64_t id);

}  // namespace qc::registry
