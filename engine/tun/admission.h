#pragma once
// TCP admission: a bounded table of (client, destination) pairs. The
// descriptor loop reserves a slot for every new SYN before the packet reaches
// the stack; the accept loop adopts each accepted connection. Shared by the
// descriptor loop, the accept loop, permits and the supervisor; the lock is
// held for one lookup, insert, remove, clear or eviction scan.
//
// At the bound a new SYN is not simply refused. A desktop holds many idle
// keep-alive connections, and a refused SYN leaves a page load waiting on the
// client's retransmissions for as long as the sessions stay open. So the new
// connection takes the slot of the longest-quiet session: one whose relay
// runs, with nothing in flight (no write under way, nothing in the stack's
// rings, nothing unacknowledged or unread in the stack), quiet both ways for
// `kQuietBeforeEviction` or longer: no byte moved and nothing of the client's
// own (a keep-alive probe counts) reached the stack. It is ended the way an idle
// expiry ends it (its relay ends as idle and is counted as an idle
// expiration); its key leaves the table at once, so the table never holds more
// than the bound, and its connection slot is free once its task has ended
// (`evictions_pending` until then). Only when no session qualifies is the SYN
// refused (full): the client sends it again, and a session may have grown
// quiet enough by then. A session that is opening its outbound, answering
// DNS, or moving or holding bytes is never taken.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace qc::tun {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// How long a session must have been quiet, both ways, before a new connection
// may take its slot: the shortest TCP idle time-out a configuration may set.
// Shorter would end sessions a user is still in (a shell paused for a few
// seconds, a request waiting on a slow server); a neighbour's burst of SYNs
// must not be able to do that. Idle keep-alive sockets, which this is for,
// sit idle for minutes.
inline constexpr std::chrono::seconds kQuietBeforeEviction{30};

struct TcpKey {
  TcpEndpoint client;
  TcpEndpoint destination;
  friend bool operator==(const TcpKey&, const TcpKey&) = default;
};

// Client and destination of a new SYN (a segment the TCP stack opens a connection
// for: headers and checksums valid, not a fragment, SYN set, ACK, RST and FIN
// clear, both ports non-zero), or nothing for any other packet. A SYN the stack
// then filters or refuses is reported through the stack's drop hook.
std::optional<TcpKey> parse_new_syn(std::span<const std::uint8_t> packet);

// An admitted session as eviction sees it; the connection task installs one
// while its relay runs (TcpAdmissionPermit::offer_for_eviction).
class EvictableSession {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~EvictableSession() = default;
  // Since when nothing has moved with nothing in flight; nothing while busy.
  virtual std::optional<Clock::time_point> quiet_since() const = 0;
  // Ends the session the way an idle expiry ends it. At most once, on the
  // data plane's loop, never under the admission's lock.
  virtual void evict() = 0;
};

class TcpAdmission;

// A reservation for one key; dropped while armed, it removes the key.
class PendingSyn {
 public:
  PendingSyn() = default;
  PendingSyn(PendingSyn&& other) noexcept
      : admission_(std::move(other.admission_)), key_(other.key_), serial_(other.serial_) {}
  PendingSyn& operator=(PendingSyn&& other) noexcept;
  ~PendingSyn();
  bool armed() const noexcept { return admission_ != nullptr; }
  // The reservation stays in the table (the packet was queued).
  void disarm() noexcept { admission_.reset(); }

 private:
  friend class TcpAdmission;
  PendingSyn(std::shared_ptr<TcpAdmission> admission, TcpKey key, std::uint64_t serial)
      : admission_(std::move(admission)), key_(key), serial_(serial) {}
  std::shared_ptr<TcpAdmission> admission_;
  TcpKey key_;
  std::uint64_t serial_ = 0;
};

// The admission of one live connection; dropping it removes the key (or, for
// an evicted session, ends its eviction).
class TcpAdmissionPermit {
 public:
  TcpAdmissionPermit(TcpAdmissionPermit&& other) noexcept
      : admission_(std::move(other.admission_)), key_(other.key_), serial_(other.serial_) {}
  TcpAdmissionPermit& operator=(TcpAdmissionPermit&&) = delete;
  ~TcpAdmissionPermit();

  // From now on the session may give its slot to a new connection, as long
  // as `session` lives and says it is quiet.
  void offer_for_eviction(std::weak_ptr<EvictableSession> session);

 private:
  friend class TcpAdmission;
  TcpAdmissionPermit(std::shared_ptr<TcpAdmission> admission, TcpKey key, std::uint64_t serial)
      : admission_(std::move(admission)), key_(key), serial_(serial) {}
  std::shared_ptr<TcpAdmission> admission_;
  TcpKey key_;
  std::uint64_t serial_ = 0;
};

class TcpAdmission : public std::enable_shared_from_this<TcpAdmission> {
 public:
  using Clock = EvictableSession::Clock;
  static std::shared_ptr<TcpAdmission> create(std::size_t bound,
                                              std::chrono::nanoseconds quiet_before_eviction = kQuietBeforeEviction);

  struct Reservation {
    bool full = false;   // a new SYN met the bound and no session gave way: drop it
    PendingSyn pending;  // armed when a new key was inserted
  };
  // `now` is the time the SYN arrived, against which sessions' quiet times count.
  Reservation reserve_syn(std::span<const std::uint8_t> packet, Clock::time_point now);
  // Keeps an accepted connection's key (a reserved key is taken over even when
  // the table is full); nothing when the key is absent and the table is full.
  std::optional<TcpAdmissionPermit> adopt(const TcpEndpoint& client, const TcpEndpoint& destination);
  // Releases a reservation whose SYN the stack dropped or refused.
  void release(const TcpEndpoint& client, const TcpEndpoint& destination);
  // Empties the table before a rebuild (the old build's tasks have ended).
  void clear();
  std::size_t size() const;
  std::size_t bound() const noexcept { return bound_; }
  // Sessions that gave their slot away and whose permits are still held.
  std::size_t evictions_pending() const;

  TcpAdmission(std::size_t bound, std::chrono::nanoseconds quiet_before_eviction);

 private:
  friend class PendingSyn;
  friend class TcpAdmissionPermit;
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const TcpKey& key) const noexcept;
  };
  // One key's slot. The serial tells this admission of the key from a later
  // one, so a late permit never removes its successor's entry.
  struct Slot {
    std::uint64_t serial = 0;
    std::weak_ptr<EvictableSession> session;
  };
  // Takes the slot of the longest-quiet session for a new key, under the lock;
  // the session to end, or nothing when none qualifies.
  std::shared_ptr<EvictableSession> take_quiet_slot(Clock::time_point now);
  void remove(const TcpKey& key, std::uint64_t serial);

  mutable std::mutex mutex_;
  std::size_t bound_;
  std::chrono::nanoseconds quiet_before_eviction_;
  std::uint64_t next_serial_ = 1;
  std::unordered_map<TcpKey, Slot, KeyHash> table_;
  std::unordered_set<std::uint64_t> evicted_;  // serials of sessions still ending
};

}  // namespace qc::tun
