#pragma once
// The TCP request frame that opens a proxied stream and the server's response.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/destination.h"
#include "hysteria2/wire_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::size_t kMaxPaddingBytes = 4096;
inline constexpr std::size_t kMaxResponseMessageBytes = 65536;
// The largest valid response: status, 4-byte varint, 65536-byte message,
// 2-byte varint and 4096 bytes of padding.
inline constexpr std::size_t kMaxTcpResponseBytes = 1 + 4 + kMaxResponseMessageBytes + 2 + kMaxPaddingBytes;

struct TcpResponse {
  std::uint8_t status = 0;                // 0 success, 1 error
  std::string_view message;               // view into the input
  std::span<const std::uint8_t> padding;  // view into the input
};

struct DecodedTcpResponse {
  TcpResponse response;
  std::span<const std::uint8_t> rest;  // first bytes of the proxied stream
};

// Request for an address text ("host:port").
Expected<std::vector<std::uint8_t>, Hysteria2WireError> encode_tcp_request_for_address(
    std::string_view address, std::span<const std::uint8_t> padding);
Expected<std::vector<std::uint8_t>, Hysteria2WireError> encode_tcp_request(
    const contract::Destination& destination, std::span<const std::uint8_t> padding);

// monostate: incomplete (read more and decode again from the start).
using TcpResponseDecode = std::variant<std::monostate, DecodedTcpResponse, Hysteria2WireError>;
TcpResponseDecode decode_tcp_response(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qc::hysteria2
