/*
 * Encodes the request that opens a proxied TCP stream and decodes the server's reply. A request is
 * two fixed bytes, a varint address length, the address text, a varint padding length and the
 * padding. decode_tcp_response keeps no state. Whenever it reports incomplete, the caller passes
 * the whole accumulated buffer again. On success it returns views into that buffer plus the bytes
 * that follow the frame.
 */
#include "kit/utf8.h"
#include "hysteria2/tcp_frames.h"

#include "hysteria2/varint.h"

namespace qc::hysteria2 {

Expected<std::vector<std::uint8_t>, Hysteria2WireError> encode_tcp_request_for_address(
    std::string_view address, std::span<const std::uint8_t> padding) {
  if (padding.size() > kMaxPaddingBytes) return unexpected(Hysteria2WireError::PaddingTooLarge);
  std::size_t address_varint = varint_size(address.size());
  if (address_varint == 0) return unexpected(Hysteria2WireError::VarintTooLarge);
  std::vector<std::uint8_t> out;
  // The 24 spare bytes cover the two fixed bytes and both length varints, which are at most 8
  // bytes each.
  out.reserve(address.size() + padding.size() + 24);
  out.push_back(0x44);
  out.push_back(0x01);
  std::uint8_t length[8];
  out.insert(out.end(), length, length + write_varint(address.size(), length));
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), length, length + write_varint(padding.size(), length));
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

Expected<std::vector<std::uint8_t>, Hysteria2WireError> encode_tcp_request(
    const contract::Destination& destination, std::span<const std::uint8_t> padding) {
  // Checked here as well so that oversized padding fails before the destination is formatted as
  // text.
  if (padding.size() > kMaxPaddingBytes) return unexpected(Hysteria2WireError::PaddingTooLarge);
  return encode_tcp_request_for_address(destination.to_string(), padding);
}

TcpResponseDecode decode_tcp_response(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::monostate{};
  std::uint8_t status = bytes[0];
  // The status byte is judged as soon as it arrives, so {0x02} alone is already an error.
  if (status > 1) return Hysteria2WireError::InvalidTcpStatus;
  std::size_t cursor = 1;
  // decode_varint_at advances cursor only on success; a partial varint leaves cursor unchanged and
  // means the reply is incomplete.
  auto message_length = decode_varint_at(bytes, cursor);
  if (!message_length) return std::monostate{};
  // Each length is checked before waiting for its bytes, so a valid reply never needs more than
  // kMaxTcpResponseBytes of buffering.
  if (*message_length > kMaxResponseMessageBytes) return Hysteria2WireError::MessageTooLarge;
  // After a successful varint, cursor is at most bytes.size(), so this subtraction cannot wrap.
  if (bytes.size() - cursor < *message_length) return std::monostate{};
  auto message = bytes.subspan(cursor, static_cast<std::size_t>(*message_length));
  if (!kit::is_utf8(message)) return Hysteria2WireError::InvalidUtf8;
  cursor += message.size();
  auto padding_length = decode_varint_at(bytes, cursor);
  if (!padding_length) return std::monostate{};
  // Padding over its limit is reported with the same MessageTooLarge error as an oversized
  // message.
  if (*padding_length > kMaxPaddingBytes) return Hysteria2WireError::MessageTooLarge;
  if (bytes.size() - cursor < *padding_length) return std::monostate{};
  auto padding = bytes.subspan(cursor, static_cast<std::size_t>(*padding_length));
  cursor += padding.size();
  // message and padding point into bytes, so the caller must keep that buffer alive while it uses
  // the result.
  TcpResponse response{status,
                       std::string_view(reinterpret_cast<const char*>(message.data()), message.size()),
                       padding};
  return DecodedTcpResponse{response, bytes.subspan(cursor)};
}

}  // namespace qc::hysteria2
