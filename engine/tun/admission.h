#pragma once
// TCP admission: a bounded table of (client, destination) pairs. The
// descriptor loop reserves a slot for every new SYN before the packet reaches
// the stack; the accept loop adopts each accepted connection. Shared by the
// descriptor loop, the accept loop, permits and the supervisor; the lock is
// held for one lookup, insert, remove or clear.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace qc::tun {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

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

class TcpAdmission;

// A reservation for one key; dropped while armed, it removes the key.
class PendingSyn {
 public:
  PendingSyn() = default;
  PendingSyn(PendingSyn&& other) noexcept : admission_(std::move(other.admission_)), key_(other.key_) {}
  PendingSyn& operator=(PendingSyn&& other) noexcept;
  ~PendingSyn();
  bool armed() const noexcept { return admission_ != nullptr; }
  // The reservation stays in the table (the packet was queued).
  void disarm() noexcept { admission_.reset(); }

 private:
  friend class TcpAdmission;
  PendingSyn(std::shared_ptr<TcpAdmission> admission, TcpKey key) : admission_(std::move(admission)), key_(key) {}
  std::shared_ptr<TcpAdmission> admission_;
  TcpKey key_;
};

// The admission of one live connection; dropping it removes the key.
class TcpAdmissionPermit {
 public:
  TcpAdmissionPermit(TcpAdmissionPermit&& other) noexcept : admission_(std::move(other.admission_)), key_(other.key_) {}
  TcpAdmissionPermit& operator=(TcpAdmissionPermit&&) = delete;
  ~TcpAdmissionPermit();

 private:
  friend class TcpAdmission;
  TcpAdmissionPermit(std::shared_ptr<TcpAdmission> admission, TcpKey key) : admission_(std::move(admission)), key_(key) {}
  std::shared_ptr<TcpAdmission> admission_;
  TcpKey key_;
};

class TcpAdmission : public std::enable_shared_from_this<TcpAdmission> {
 public:
  static std::shared_ptr<TcpAdmission> create(std::size_t bound);

  struct Reservation {
    bool full = false;   // a new SYN met the bound: drop it
    PendingSyn pending;  // armed when a new key was inserted
  };
  Reservation reserve_syn(std::span<const std::uint8_t> packet);
  // Keeps an accepted connection's key (a reserved key is taken over even when
  // the table is full); nothing when the key is absent and the table is full.
  std::optional<TcpAdmissionPermit> adopt(const TcpEndpoint& client, const TcpEndpoint& destination);
  // Releases a reservation whose SYN the stack dropped or refused.
  void release(const TcpEndpoint& client, const TcpEndpoint& destination);
  void clear();
  std::size_t size() const;
  std::size_t bound() const noexcept { return bound_; }

  explicit TcpAdmission(std::size_t bound);

 private:
  friend class PendingSyn;
  friend class TcpAdmissionPermit;
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const TcpKey& key) const noexcept;
  };
  void remove(const TcpKey& key);

  mutable std::mutex mutex_;
  std::size_t bound_;
  std::unordered_set<TcpKey, KeyHash> table_;
};

}  // namespace qc::tun
