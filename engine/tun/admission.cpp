/*
 * Decides, under one mutex, which TCP (client, destination) pairs hold one of a bounded number of
 * slots. reserve_syn admits only packets that parse_new_syn reads as new SYNs and inserts a slot
 * for each; at the bound it first tries to free one by evicting the longest-quiet offered session.
 * adopt turns an accepted connection's key into a TcpAdmissionPermit. Each slot carries a serial
 * from next_serial_, and PendingSyn and permit destructors call remove with their own serial, so a
 * stale holder erases only its own entry, or its mark in evicted_ once its slot was taken.
 */
#include "tun/admission.h"

#include <random>

#include "kit/big_endian.h"
#include "netstack/wire.h"
#include "pktstack/address_convert.h"

namespace qc::tun {

namespace {
// Whether the packet can be a SYN at all, from two header bytes: most packets are
// not, and they are spared the full read and the checksum.
bool may_be_syn(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  std::size_t tcp_at = 0;
  if (packet[0] >> 4 == 4) {
    if (packet.size() < 20 || packet[9] != netstack::kProtoTcp) return false;
    // The IHL nibble counts 32-bit words, so IHL 5 puts TCP at byte 20.
    tcp_at = std::size_t(packet[0] & 0x0f) * 4;
  } else if (packet[0] >> 4 == 6) {
    if (packet.size() < 40 || packet[6] != netstack::kProtoTcp) return false;
    // Only the fixed IPv6 header is skipped; extension headers are not followed here.
    tcp_at = 40;
  } else {
    return false;
  }
  // Byte 13 of the TCP header holds the flags; with IHL 5 the packet needs at least 34 bytes to
  // reach it.
  return packet.size() > tcp_at + 13 && (packet[tcp_at + 13] & netstack::tcp_flag::kSyn) != 0;
}
}  // namespace

std::optional<TcpKey> parse_new_syn(std::span<const std::uint8_t> packet) {
  // The TCP stack's own reading of the packet, checksums included: a slot is
  // reserved exactly for the packets the stack opens a connection for (or
  // reports as dropped), so no reservation outlives its packet. A fragment, an
  // IPv6 SYN behind an extension header, a data offset below 5, a SYN with FIN
  // or a broken checksum opens nothing and reserves nothing.
  if (!may_be_syn(packet)) return std::nullopt;
  auto view = netstack::parse_packet(packet);
  if (!view || !netstack::opens_connection(*view)) return std::nullopt;
  return TcpKey{TcpEndpoint(pktstack::to_asio_address(view->ip.src), view->tcp->src_port),
                TcpEndpoint(pktstack::to_asio_address(view->ip.dst), view->tcp->dst_port)};
}

PendingSyn& PendingSyn::operator=(PendingSyn&& other) noexcept {
  if (this != &other) {
    // This object's own slot is released before it takes over the other's, and the other's pointer
    // is moved out so its destructor removes nothing.
    if (admission_) admission_->remove(key_, serial_);
    admission_ = std::move(other.admission_);
    key_ = other.key_;
    serial_ = other.serial_;
  }
  return *this;
}

PendingSyn::~PendingSyn() {
  if (admission_) admission_->remove(key_, serial_);
}

TcpAdmissionPermit::~TcpAdmissionPermit() {
  if (admission_) admission_->remove(key_, serial_);
}

void TcpAdmissionPermit::offer_for_eviction(std::weak_ptr<EvictableSession> session) {
  if (!admission_) return;
  std::lock_guard lock(admission_->mutex_);
  auto it = admission_->table_.find(key_);
  // The serial check keeps a permit whose slot was evicted and reused from attaching to its
  // successor's entry.
  if (it != admission_->table_.end() && it->second.serial == serial_) it->second.session = std::move(session);
}

std::size_t TcpAdmission::KeyHash::operator()(const TcpKey& key) const noexcept {
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
  };
  auto endpoint_hash = [&](std::uint64_t h, const TcpEndpoint& e) {
    const auto address = e.address();
    if (address.is_v4()) {
      h = mix(h, address.to_v4().to_uint());
    } else {
      const auto bytes = address.to_v6().to_bytes();
      // The 16 IPv6 address bytes are mixed as two 64-bit words.
      for (std::size_t i = 0; i < bytes.size(); i += 8) h = mix(h, kit::load_be64(&bytes[i]));
    }
    return mix(h, e.port());
  };
  return static_cast<std::size_t>(endpoint_hash(endpoint_hash(seed, key.client), key.destination));
}

TcpAdmission::TcpAdmission(std::size_t bound, std::chrono::nanoseconds quiet_before_eviction)
    : bound_(bound),
      quiet_before_eviction_(quiet_before_eviction),
      table_(0, KeyHash{std::random_device{}() * 0x100000001b3ULL ^ std::random_device{}()}) {
  // Reserving `bound` entries up front avoids rehashing until the table is full.
  table_.reserve(bound);
}

std::shared_ptr<TcpAdmission> TcpAdmission::create(std::size_t bound, std::chrono::nanoseconds quiet_before_eviction) {
  return std::make_shared<TcpAdmission>(bound, quiet_before_eviction);
}

std::shared_ptr<EvictableSession> TcpAdmission::take_quiet_slot(Clock::time_point now) {
  // A linear scan: it runs only at the bound, over at most `bound` entries.
  const auto quiet_enough = now - quiet_before_eviction_;
  auto victim = table_.end();
  std::shared_ptr<EvictableSession> session;
  Clock::time_point oldest{};
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    auto candidate = it->second.session.lock();
    if (!candidate) continue;
    const auto since = candidate->quiet_since();
    // Busy sessions, sessions quiet for too short a time and sessions no older than the current
    // pick are skipped; ties keep the first one found. With a 30 s threshold and now at 100 s,
    // quiet_enough is 70 s, so a session quiet since 60 s qualifies and one quiet since 75 s does
    // not.
    if (!since || *since > quiet_enough || (session && *since >= oldest)) continue;
    oldest = *since;
    victim = it;
    session = std::move(candidate);
  }
  if (!session) return nullptr;
  // The evicted serial is kept until the session's permit calls remove, which then finds no entry
  // for it and clears it here; evictions_pending counts these serials.
  evicted_.insert(victim->second.serial);
  table_.erase(victim);
  return session;
}

TcpAdmission::Reservation TcpAdmission::reserve_syn(std::span<const std::uint8_t> packet, Clock::time_point now) {
  auto key = parse_new_syn(packet);
  if (!key) return {};
  std::shared_ptr<EvictableSession> evicted;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    // A repeated SYN for a key already held gets an unarmed reservation that is not marked full.
    if (table_.count(*key)) return {};
    if (table_.size() >= bound_) {
      evicted = take_quiet_slot(now);
      if (!evicted) return Reservation{true, {}};
    }
    serial = next_serial_++;
    table_.emplace(*key, Slot{serial, {}});
  }
  // evict runs after the lock is released, as EvictableSession requires.
  if (evicted) evicted->evict();
  return Reservation{false, PendingSyn(shared_from_this(), *key, serial)};
}

std::optional<TcpAdmissionPermit> TcpAdmission::adopt(const TcpEndpoint& client, const TcpEndpoint& destination) {
  TcpKey key{client, destination};
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= bound_) return std::nullopt;
    // A reserved key keeps the serial of its reservation; a key that is absent gets a fresh one.
    it = table_.emplace(key, Slot{next_serial_++, {}}).first;
  }
  return TcpAdmissionPermit(shared_from_this(), key, it->second.serial);
}

void TcpAdmission::release(const TcpEndpoint& client, const TcpEndpoint& destination) {
  std::lock_guard lock(mutex_);
  // The serial is not checked, so whatever entry holds this key is erased.
  table_.erase(TcpKey{client, destination});
}

void TcpAdmission::remove(const TcpKey& key, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it != table_.end() && it->second.serial == serial) {
    table_.erase(it);
  } else {
    evicted_.erase(serial);
  }
}

void TcpAdmission::clear() {
  std::lock_guard lock(mutex_);
  // next_serial_ is not reset, so holders from the old build that call remove later match no new
  // entry.
  if (!table_.empty()) table_.clear();
  evicted_.clear();
}

std::size_t TcpAdmission::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

std::size_t TcpAdmission::evictions_pending() const {
  std::lock_guard lock(mutex_);
  return evicted_.size();
}

}  // namespace qc::tun
