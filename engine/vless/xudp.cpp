/*
 * Encodes and decodes XUDP frames for one session. Each frame is a 2-byte metadata length L,
 * metadata (session id, status, option, then for data frames network, port and address), and with
 * the data option a 2-byte payload length D and the payload. XudpEncoder::encode writes the full
 * destination in every frame and moves from status new to keep after its first success.
 * XudpDecoder::ingest keeps a buffer with a consumed offset across calls, returns only keep-status
 * data packets, and turns remote end or error options into errors. metadata_source parses the
 * address part of received metadata.
 */
#include "kit/big_endian.h"
#include "kit/utf8.h"
#include "vless/xudp.h"

#include <array>

namespace qc::vless {

std::string_view message(const XudpError& error) noexcept {
  switch (error.kind) {
    case XudpError::Kind::PayloadTooLarge: return "XUDP payload exceeds the 16-bit wire limit";
    case XudpError::Kind::MetadataTooLarge: return "XUDP metadata exceeds the bounded wire limit";
    case XudpError::Kind::InvalidMetadata: return "XUDP metadata is invalid";
    case XudpError::Kind::InvalidDestination: return "XUDP destination is invalid";
    case XudpError::Kind::UnexpectedSessionStatus: return "XUDP response has an unexpected session status";
    case XudpError::Kind::UnexpectedNetwork: return "XUDP response has an unexpected network";
    case XudpError::Kind::RemoteClosed: return "XUDP remote closed the session";
    case XudpError::Kind::RemoteClosedWithError: return "XUDP remote closed the session with an error";
    case XudpError::Kind::Network: return contract::message(error.network);
  }
  return "XUDP error";
}

namespace {

// Builds an error whose network field keeps its default.
XudpError fail(XudpError::Kind kind) { return XudpError{kind}; }

}  // namespace

Expected<std::vector<std::uint8_t>, XudpError> XudpEncoder::encode(const contract::Destination& destination,
                                                                   std::span<const std::uint8_t> payload) {
  if (payload.size() > kXudpMaxPayload) return unexpected(fail(XudpError::Kind::PayloadTooLarge));
  const contract::Host& host = destination.host();
  std::size_t address = 0;
  switch (host.kind()) {
    case contract::Host::Kind::Ipv4: address = 4; break;
    case contract::Host::Kind::Domain:
      // The domain length must fit the single length byte written below.
      if (host.domain().size() > 255) return unexpected(fail(XudpError::Kind::InvalidDestination));
      address = 1 + host.domain().size();
      break;
    case contract::Host::Kind::Ipv6: address = 16; break;
  }
  // 2 session id + 1 status + 1 option + 1 network + 2 port + 1 address type = 8, plus the
  // address. Examples: IPv4 gives 12; an 11-character domain gives 8 + 12 = 20.
  std::size_t metadata = 8 + address;
  if (metadata > kXudpMaxMetadata) return unexpected(fail(XudpError::Kind::MetadataTooLarge));

  std::vector<std::uint8_t> frame;
  frame.reserve(2 + metadata + 2 + payload.size());
  // L itself is not counted in metadata.
  frame.push_back(static_cast<std::uint8_t>(metadata >> 8));
  frame.push_back(static_cast<std::uint8_t>(metadata));
  frame.push_back(static_cast<std::uint8_t>(session_id_ >> 8));
  frame.push_back(static_cast<std::uint8_t>(session_id_));
  // The first frame opens the session; later ones keep it.
  frame.push_back(started_ ? kXudpStatusKeep : kXudpStatusNew);
  frame.push_back(kXudpOptionData);
  frame.push_back(kXudpNetworkUdp);
  frame.push_back(static_cast<std::uint8_t>(destination.port() >> 8));
  frame.push_back(static_cast<std::uint8_t>(destination.port()));
  switch (host.kind()) {
    case contract::Host::Kind::Ipv4:
      // Address type codes 1, 2 and 3 match the cases read back in metadata_source.
      frame.push_back(1);
      frame.insert(frame.end(), host.ipv4_octets().begin(), host.ipv4_octets().end());
      break;
    case contract::Host::Kind::Domain:
      frame.push_back(2);
      frame.push_back(static_cast<std::uint8_t>(host.domain().size()));
      frame.insert(frame.end(), host.domain().begin(), host.domain().end());
      break;
    case contract::Host::Kind::Ipv6:
      frame.push_back(3);
      frame.insert(frame.end(), host.ipv6_octets().begin(), host.ipv6_octets().end());
      break;
  }
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Set only on success; every error path returns before this line, so a failed call leaves the
  // encoder unchanged.
  started_ = true;
  return frame;
}

namespace {

// The remote address of one frame's metadata (L > 4), or the error.
Expected<contract::Destination, XudpError> metadata_source(const std::uint8_t* meta, std::size_t length) {
  if (meta[4] != kXudpNetworkUdp) return unexpected(fail(XudpError::Kind::UnexpectedNetwork));
  // Network, port and type need bytes 4 through 7.
  if (length < 8) return unexpected(fail(XudpError::Kind::InvalidDestination));
  std::uint16_t port = kit::load_be16(meta + 5);
  std::uint8_t type = meta[7];
  std::optional<contract::Host> host;
  std::size_t address = 0;
  switch (type) {
    case 1: {
      if (length < 12) return unexpected(fail(XudpError::Kind::InvalidDestination));
      contract::Host::Ipv4Bytes octets;
      std::copy(meta + 8, meta + 12, octets.begin());
      host = contract::Host::ipv4(octets);
      address = 4;
      break;
    }
    case 2: {
      // A domain needs at least its length byte at meta[8].
      if (length == 8) return unexpected(fail(XudpError::Kind::InvalidDestination));
      std::size_t n = meta[8];
      // The domain must fit inside L, so the read of n bytes stays within the metadata.
      if (length < 9 + n) return unexpected(fail(XudpError::Kind::InvalidDestination));
      std::string_view name(reinterpret_cast<const char*>(meta + 9), n);
      // UTF-8 is checked before Host::parse sees the name.
      if (!kit::is_utf8(name)) return unexpected(fail(XudpError::Kind::InvalidDestination));
      auto parsed = contract::Host::parse(name);
      if (!parsed) return unexpected(XudpError{XudpError::Kind::Network, parsed.error()});
      host = std::move(*parsed);
      address = 1 + n;
      break;
    }
    case 3: {
      if (length < 24) return unexpected(fail(XudpError::Kind::InvalidDestination));
      contract::Host::Ipv6Bytes octets;
      std::copy(meta + 8, meta + 24, octets.begin());
      host = contract::Host::ipv6(octets);
      address = 16;
      break;
    }
    default: return unexpected(fail(XudpError::Kind::InvalidDestination));
  }
  // Port 0 is rejected only after the address has been parsed, so address errors take precedence.
  if (port == 0) return unexpected(XudpError{XudpError::Kind::Network, contract::NetworkContractError::InvalidPort});
  // Trailing bytes are rejected. Example: IPv4 with L = 13 leaves one extra byte and fails here.
  if (length != 8 + address) return unexpected(fail(XudpError::Kind::InvalidMetadata));
  auto destination = contract::Destination::create(std::move(*host), port);
  if (!destination) return unexpected(XudpError{XudpError::Kind::Network, destination.error()});
  return std::move(*destination);
}

}  // namespace

Expected<std::vector<XudpPacket>, XudpError> XudpDecoder::ingest(std::span<const std::uint8_t> bytes) {
  // Compact the consumed prefix once per call rather than once per frame.
  if (start_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<XudpPacket> packets;
  // Two bytes are needed before L can be read.
  while (buffer_.size() - start_ >= 2) {
    const std::uint8_t* frame = buffer_.data() + start_;
    std::size_t available = buffer_.size() - start_;
    std::size_t length = kit::load_be16(frame);
    // L below 4 cannot hold session id, status and option.
    if (length < 4 || length > kXudpMaxMetadata) return unexpected(fail(XudpError::Kind::InvalidMetadata));
    // Waits until the whole metadata has arrived before reading any of it.
    if (available < 2 + length) break;
    const std::uint8_t* meta = frame + 2;
    std::uint16_t session_id = kit::load_be16(meta);
    std::uint8_t status = meta[2];
    std::uint8_t option = meta[3];
    // The error option is checked before the status, so an end frame carrying the error bit is
    // reported as RemoteClosedWithError.
    if (option & kXudpOptionError) return unexpected(fail(XudpError::Kind::RemoteClosedWithError));
    if (status == kXudpStatusEnd) return unexpected(fail(XudpError::Kind::RemoteClosed));
    // New and unknown statuses from the remote are rejected.
    if (status != kXudpStatusKeep && status != kXudpStatusKeepAlive)
      return unexpected(fail(XudpError::Kind::UnexpectedSessionStatus));
    std::optional<contract::Destination> source;
    // Metadata with no address means the datagram comes from the session's own destination.
    if (length == 4) {
      source = destination_;
    } else {
      auto parsed = metadata_source(meta, length);
      if (!parsed) return unexpected(parsed.error());
      source = std::move(*parsed);
    }
    if (option & kXudpOptionData) {
      // D follows the metadata, so these two checks wait for D and then for the full payload.
      if (available < 4 + length) break;
      std::size_t data = kit::load_be16(frame + 2 + length);
      if (available < 4 + length + data) break;
      // Example: L = 12 and D = 100 gives 4 + 12 + 100 = 116 bytes on the wire.
      std::size_t wire = 4 + length + data;
      // Keep-alive frames with data are consumed but produce no packet.
      if (status == kXudpStatusKeep) {
        const std::uint8_t* payload = frame + 4 + length;
        packets.push_back(XudpPacket{std::vector<std::uint8_t>(payload, payload + data), std::move(*source),
                                     session_id, wire});
      }
      // start_ moves only past a complete frame. An error returns before it, so the offending
      // frame stays buffered.
      start_ += wire;
    } else {
      // Without the data option, only the length prefix and the metadata are consumed.
      start_ += 2 + length;
    }
  }
  return packets;
}

}  // namespace qc::vless
