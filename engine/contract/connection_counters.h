#pragma once
// Byte counters of one client (uplink, downlink, protocol overhead), shared by
// the protocol code that feeds them and the status reporter that reads them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qc::contract {

// A plain copy of the three counters.
struct ConnectionCounterSnapshot {
  std::uint64_t uplink_bytes = 0;
  std::uint64_t downlink_bytes = 0;
  std::uint64_t protocol_overhead_bytes = 0;

  // Debug: ConnectionCounterSnapshot { uplink_bytes: .., ... }.
  std::string debug_string() const;
  friend bool operator==(const ConnectionCounterSnapshot&, const ConnectionCounterSnapshot&) = default;
};

class ConnectionCounters {
 public:
  // Counters are shared; every client gets a fresh set through make().
  static std::shared_ptr<ConnectionCounters> make() { return std::make_shared<ConnectionCounters>(); }

  ConnectionCounters() = default;
  ConnectionCounters(const ConnectionCounters&) = delete;
  ConnectionCounters& operator=(const ConnectionCounters&) = delete;

  // Each adds `bytes`, stopping at 2^64-1 instead of wrapping (relaxed).
  void record_uplink(std::uint64_t bytes) noexcept { saturating_add(uplink_, bytes); }
  void record_downlink(std::uint64_t bytes) noexcept { saturating_add(downlink_, bytes); }
  void record_protocol_overhead(std::uint64_t bytes) noexcept { saturating_add(overhead_, bytes); }

  // Three relaxed reads one after another (not one atomic step).
  ConnectionCounterSnapshot snapshot() const noexcept {
    return {uplink_.load(std::memory_order_relaxed), downlink_.load(std::memory_order_relaxed),
            overhead_.load(std::memory_order_relaxed)};
  }

 private:
  static void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    for (;;) {
      std::uint64_t sum = current + bytes;
      if (sum < current) sum = UINT64_MAX;
      if (counter.compare_exchange_weak(current, sum, std::memory_order_relaxed)) return;
    }
  }

  std::atomic<std::uint64_t> uplink_{0};
  std::atomic<std::uint64_t> downlink_{0};
  std::atomic<std::uint64_t> overhead_{0};
};

}  // namespace qc::contract
