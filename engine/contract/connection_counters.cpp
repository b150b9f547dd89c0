/*
 * Formats a ConnectionCounterSnapshot for debugging, printing its three counters in decimal on one
 * line.
 */
#include "contract/connection_counters.h"

namespace qc::contract {

std::string ConnectionCounterSnapshot::debug_string() const {
  return "ConnectionCounterSnapshot { uplink_bytes: " + std::to_string(uplink_bytes) +
         ", downlink_bytes: " + std::to_string(downlink_bytes) +
         ", protocol_overhead_bytes: " + std::to_string(protocol_overhead_bytes) + " }";
}

}  // namespace qc::contract
