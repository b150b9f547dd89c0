#include "tun/admission.h"

#include <random>

namespace qc::tun {
namespace {

namespace ip = boost::asio::ip;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Offset of the TCP header inside an IPv6 packet, walking the extension headers.
std::optional<std::size_t> ipv6_tcp_offset(std::span<const std::uint8_t> packet) {
  std::uint8_t next = packet[6];
  std::size_t offset = 40;
  for (;;) {
    std::size_t length = 0;
    switch (next) {
      case 6:
        return offset;
      case 0:
      case 43:
      case 60:
        if (packet.size() < offset + 2) return std::nullopt;
        length = std::size_t(packet[offset + 1]) * 8 + 8;
        break;
      case 51:
        if (packet.size() < offset + 2) return std::nullopt;
        length = std::size_t(packet[offset + 1]) * 4 + 8;
        break;
      case 44: {
        if (packet.size() < offset + 8) return std::nullopt;
        const std::uint16_t fragment = static_cast<std::uint16_t>(be16(packet, offset + 2) >> 3);
        if (fragment != 0) return std::nullopt;
        length = 8;
        break;
      }
      default:
        return std::nullopt;
    }
    next = packet[offset];
    if (length > packet.size() || offset > packet.size() - length) return std::nullopt;
    offset += length;
    if (packet.size() - offset < 20) return std::nullopt;
  }
}

}  // namespace

std::optional<TcpKey> parse_new_syn(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  ip::address source, destination;
  std::size_t tcp = 0;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
    if (header < 20 || packet[9] != 6 || packet.size() < header + 20) return std::nullopt;
    if ((be16(packet, 6) & 0x1fff) != 0) return std::nullopt;
    ip::address_v4::bytes_type s, d;
    std::copy(packet.begin() + 12, packet.begin() + 16, s.begin());
    std::copy(packet.begin() + 16, packet.begin() + 20, d.begin());
    source = ip::address_v4(s);
    destination = ip::address_v4(d);
    tcp = header;
  } else if (version == 6) {
    if (packet.size() < 40) return std::nullopt;
    auto offset = ipv6_tcp_offset(packet);
    if (!offset) return std::nullopt;
    ip::address_v6::bytes_type s, d;
    std::copy(packet.begin() + 8, packet.begin() + 24, s.begin());
    std::copy(packet.begin() + 24, packet.begin() + 40, d.begin());
    source = ip::address_v6(s);
    destination = ip::address_v6(d);
    tcp = *offset;
  } else {
    return std::nullopt;
  }
  if (packet.size() < tcp + 20) return std::nullopt;
  const std::uint8_t flags = packet[tcp + 13];
  if (!(flags & 0x02) || (flags & 0x10)) return std::nullopt;
  const std::uint16_t source_port = be16(packet, tcp);
  const std::uint16_t destination_port = be16(packet, tcp + 2);
  if (source_port == 0 || destination_port == 0) return std::nullopt;
  return TcpKey{TcpEndpoint(source, source_port), TcpEndpoint(destination, destination_port)};
}

PendingSyn& PendingSyn::operator=(PendingSyn&& other) noexcept {
  if (this != &other) {
    if (admission_) admission_->remove(key_);
    admission_ = std::move(other.admission_);
    key_ = other.key_;
  }
  return *this;
}

PendingSyn::~PendingSyn() {
  if (admission_) admission_->remove(key_);
}

TcpAdmissionPermit::~TcpAdmissionPermit() {
  if (admission_) admission_->remove(key_);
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
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) word = word << 8 | bytes[i + j];
        h = mix(h, word);
      }
    }
    return mix(h, e.port());
  };
  return static_cast<std::size_t>(endpoint_hash(endpoint_hash(seed, key.client), key.destination));
}

TcpAdmission::TcpAdmission(std::size_t bound)
    : bound_(bound), table_(0, KeyHash{std::random_device{}() * 0x100000001b3ULL ^ std::random_device{}()}) {
  table_.reserve(bound);
}

std::shared_ptr<TcpAdmission> TcpAdmission::create(std::size_t bound) { return std::make_shared<TcpAdmission>(bound); }

TcpAdmission::Reservation TcpAdmission::reserve_syn(std::span<const std::uint8_t> packet) {
  auto key = parse_new_syn(packet);
  if (!key) return {};
  std::lock_guard lock(mutex_);
  if (table_.count(*key)) return {};
  if (table_.size() >= bound_) return Reservation{true, {}};
  table_.insert(*key);
  return Reservation{false, PendingSyn(shared_from_this(), *key)};
}

std::optional<TcpAdmissionPermit> TcpAdmission::adopt(const TcpEndpoint& client, const TcpEndpoint& destination) {
  TcpKey key{client, destination};
  std::lock_guard lock(mutex_);
  if (!table_.count(key)) {
    if (table_.size() >= bound_) return std::nullopt;
    table_.insert(key);
  }
  return TcpAdmissionPermit(shared_from_this(), key);
}

void TcpAdmission::release(const TcpEndpoint& client, const TcpEndpoint& destination) {
  remove(TcpKey{client, destination});
}

void TcpAdmission::remove(const TcpKey& key) {
  std::lock_guard lock(mutex_);
  table_.erase(key);
}

void TcpAdmission::clear() {
  std::lock_guard lock(mutex_);
  if (!table_.empty()) table_.clear();
}

std::size_t TcpAdmission::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace qc::tun
