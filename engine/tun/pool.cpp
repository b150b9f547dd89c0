/*
 * Holds the pool's shared state: a candidate list under a reader-writer lock that only grows, one
 * 64-bit atomic word with the network generation in its high 32 bits and the active index in its
 * low 32, a separate UDP index, and lease counters with an interruption signal. Every change of
 * the active index is a compare-and-swap against the expected generation and index. A switch
 * computed before a network change or before a competing switch therefore fails and leaves the
 * word unchanged. network_changed() raises the generation and resets both indices to 0.
 */
#include "tun/pool.h"

namespace qc::tun {

namespace {
// For example, generation 3 and index 2 pack to 0x0000000300000002; the shift binds tighter than
// the bitwise or.
constexpr std::uint64_t pack(std::uint32_t generation, std::uint32_t index) {
  return std::uint64_t{generation} << 32 | index;
}
}  // namespace

// Each live lease adds one to its pool's UDP or TCP counter here, and its destructor takes that
// one back.
ConnectionLease::ConnectionLease(std::shared_ptr<PoolConnections> pool, bool udp)
    : pool_(std::move(pool)), interrupted_(pool_->subscribe()), udp_(udp) {
  (udp_ ? pool_->udp_ : pool_->tcp_).fetch_add(1, std::memory_order_acq_rel);
}

// The source's pool_ is left null, so its destructor subtracts nothing and the count stays at one
// for the moved lease.
ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(std::move(other.pool_)), interrupted_(std::move(other.interrupted_)), udp_(other.udp_) {}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    // This lease first gives back its own count, then takes over the other's.
    if (pool_) (udp_ ? pool_->udp_ : pool_->tcp_).fetch_sub(1, std::memory_order_acq_rel);
    pool_ = std::move(other.pool_);
    interrupted_ = std::move(other.interrupted_);
    udp_ = other.udp_;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() {
  if (pool_) (udp_ ? pool_->udp_ : pool_->tcp_).fetch_sub(1, std::memory_order_acq_rel);
}

boost::asio::awaitable<void> ConnectionLease::interrupted() {
  // A lease moved from has no pool left to lean on: as good as replaced.
  if (!interrupted_) co_return;
  // Waits until interrupt() sends true on the watch.
  co_await interrupted_->wait_until([](bool value) { return value; });
}

TunOutboundPool::TunOutboundPool(std::vector<TunOutbound> candidates)
    : candidates_(std::move(candidates)), connections_(std::make_shared<PoolConnections>()) {}

Expected<std::shared_ptr<TunOutboundPool>, TunRuntimeError> TunOutboundPool::create(std::vector<TunOutbound> candidates) {
  // Rejecting an empty list keeps n at least 1 for the modulo arithmetic below. The proxy-only
  // check keeps pools and routed outbounds out of a pool.
  if (candidates.empty()) return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
  for (const auto& candidate : candidates) {
    if (!candidate.is_proxy_client()) return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
  }
  return std::make_shared<TunOutboundPool>(std::move(candidates));
}

std::size_t TunOutboundPool::len() const {
  std::shared_lock lock(candidates_lock_);
  return candidates_.size();
}

std::optional<TunOutbound> TunOutboundPool::candidate(std::size_t index) const {
  std::shared_lock lock(candidates_lock_);
  if (index >= candidates_.size()) return std::nullopt;
  return candidates_[index];
}

Expected<void, TunRuntimeError> TunOutboundPool::push(TunOutbound candidate) {
  if (!candidate.is_proxy_client()) return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
  std::unique_lock lock(candidates_lock_);
  candidates_.push_back(std::move(candidate));
  return {};
}

std::size_t TunOutboundPool::active_index() const {
  const std::size_t n = len();
  // The low 32 bits are taken modulo n; a stored index of 5 with 3 candidates gives 2.
  return static_cast<std::size_t>(active_.load(std::memory_order_acquire) & 0xffffffffu) % n;
}

std::vector<std::size_t> TunOutboundPool::order() const {
  const std::size_t n = len();
  const std::size_t active = static_cast<std::size_t>(active_.load(std::memory_order_acquire) & 0xffffffffu) % n;
  std::vector<std::size_t> out{active};
  out.reserve(n);
  // With n = 4 and active index 2, the result is {2, 0, 1, 3}.
  for (std::size_t i = 0; i < n; ++i) {
    if (i != active) out.push_back(i);
  }
  return out;
}

bool TunOutboundPool::switch_active(std::uint32_t generation, std::size_t from, std::size_t to) {
  // Rejected before the atomic word is touched.
  if (from == to || to >= len()) return false;
  std::uint64_t expected = pack(generation, static_cast<std::uint32_t>(from));
  // Succeeds only if the word still holds (generation, from). After success, new UDP flows start
  // from the new active index.
  if (!active_.compare_exchange_strong(expected, pack(generation, static_cast<std::uint32_t>(to)),
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
    return false;
  }
  udp_index_.store(to, std::memory_order_release);
  return true;
}

void TunOutboundPool::dialed(std::uint32_t generation, std::size_t from, std::size_t index) {
  // Nothing to do when the candidate that worked is the active one. A failed exchange is ignored,
  // because the word has moved on.
  if (from == index) return;
  std::uint64_t expected = pack(generation, static_cast<std::uint32_t>(from));
  active_.compare_exchange_strong(expected, pack(generation, static_cast<std::uint32_t>(index)),
                                  std::memory_order_acq_rel, std::memory_order_acquire);
}

void TunOutboundPool::record_setup(std::uint32_t generation, std::size_t index, std::chrono::nanoseconds elapsed,
                                   bool success) {
  // Samples from a dial that began under an older generation are dropped.
  if (network() != generation) return;
  samples_.record(index, elapsed, success);
}

std::uint32_t TunOutboundPool::network_changed() {
  std::uint64_t current = active_.load(std::memory_order_acquire);
  std::uint32_t next = 0;
  // The weak exchange reloads current when it fails, so the next generation is always one above
  // the latest value; the 32-bit addition wraps at 2^32.
  for (;;) {
    next = static_cast<std::uint32_t>(current >> 32) + 1;
    if (active_.compare_exchange_weak(current, pack(next, 0), std::memory_order_acq_rel, std::memory_order_acquire)) {
      break;
    }
  }
  udp_index_.store(0, std::memory_order_release);
  return next;
}

void TunOutboundPool::close_sessions_for_network_change() {
  std::shared_lock lock(candidates_lock_);
  for (const auto& candidate : candidates_) {
    // Candidates with a null handle are skipped; each of the others renews its own sessions.
    if (candidate.shared()) candidate.outbound().renew_for_network_change();
  }
}

std::size_t TunOutboundPool::udp_index() {
  std::shared_lock lock(candidates_lock_);
  const std::size_t n = candidates_.size();
  const std::uint64_t stored = udp_index_.load(std::memory_order_acquire);
  const std::size_t start = static_cast<std::size_t>(stored % n);
  std::size_t chosen = start;
  // The search goes round from the stored index. For n = 3 and a stored 1, if candidate 1 carries
  // no UDP but candidate 2 does, the result is 2. If none carries UDP, the start index is
  // returned.
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t index = (start + step) % n;
    const auto& candidate = candidates_[index];
    if (candidate.shared() && !candidate.outbound().carries_udp()) continue;
    chosen = index;
    break;
  }
  std::uint64_t expected = stored;
  // The choice is stored only if no other caller changed the index meanwhile; either way, the
  // caller gets its own choice.
  udp_index_.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel);
  return chosen;
}

void TunOutboundPool::advance_udp(std::size_t seen) {
  const std::size_t n = len();
  std::uint64_t expected = seen;
  // The index moves only if it still equals seen; with seen 2 and n = 3, it becomes 0.
  udp_index_.compare_exchange_strong(expected, (seen + 1) % n, std::memory_order_acq_rel);
}

std::pair<std::uint64_t, std::uint64_t> TunOutboundPool::interrupt() {
  // The counts are taken as the signal goes out: once it is sent, the loop
  // may already be ending those leases, and a later read would count only
  // the ones it has not reached yet.
  const std::pair<std::uint64_t, std::uint64_t> leaning{connections_->live_tcp(), connections_->live_udp()};
  connections_->interrupted_.send(true);
  return leaning;
}

void TunOutboundPool::update_reselect_status(const std::function<void(ReselectStatus&)>& change) {
  // The change runs under the lock, so reselect_status() never copies a half-made update.
  std::lock_guard lock(reselect_lock_);
  change(reselect_);
}

ReselectStatus TunOutboundPool::reselect_status() const {
  std::lock_guard lock(reselect_lock_);
  return reselect_;
}

std::string TunOutboundPool::debug_string() const {
  return "TunOutboundPool { candidate_count: " + std::to_string(len()) +
         ", active_index: " + std::to_string(active_index()) + ", network: " + std::to_string(network()) + " }";
}

}  // namespace qc::tun
