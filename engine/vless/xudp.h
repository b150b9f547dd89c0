#pragma once
// XUDP frames: UDP datagrams carried on a VLESS mux stream, each frame naming
// the remote address next to its payload. Plain state machines, no I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/destination.h"
#include "contract/errors.h"
#include "kit/expected.h"

namespace qc::vless {

struct XudpError {
  enum class Kind {
    PayloadTooLarge,
    MetadataTooLarge,
    InvalidMetadata,
    InvalidDestination,
    UnexpectedSessionStatus,
    UnexpectedNetwork,
    RemoteClosed,
    RemoteClosedWithError,
    Network,
  };
  Kind kind;
  contract::NetworkContractError network = contract::NetworkContractError::InvalidHost;  // for Network

  friend bool operator==(const XudpError&, const XudpError&) = default;
};

std::string_view message(const XudpError& error) noexcept;

inline constexpr std::uint8_t kXudpStatusNew = 1;
inline constexpr std::uint8_t kXudpStatusKeep = 2;
inline constexpr std::uint8_t kXudpStatusEnd = 3;
inline constexpr std::uint8_t kXudpStatusKeepAlive = 4;
inline constexpr std::uint8_t kXudpOptionData = 0x01;
inline constexpr std::uint8_t kXudpOptionError = 0x02;
inline constexpr std::uint8_t kXudpNetworkUdp = 2;
inline constexpr std::size_t kXudpMaxPayload = 65535;
inline constexpr std::size_t kXudpMaxMetadata = 512;

struct XudpPacket {
  std::vector<std::uint8_t> payload;
  contract::Destination source;
  std::uint16_t session_id = 0;
  std::size_t wire_length = 0;  // 4 + L + D
};

class XudpEncoder {
 public:
  explicit XudpEncoder(std::uint16_t session_id = 0) : session_id_(session_id) {}

  // Status "new" on the first frame, "keep" afterwards; every frame carries the
  // full destination. An error leaves the encoder unchanged.
  Expected<std::vector<std::uint8_t>, XudpError> encode(const contract::Destination& destination,
                                                        std::span<const std::uint8_t> payload);

  bool started() const noexcept { return started_; }

 private:
  std::uint16_t session_id_;
  bool started_ = false;
};

class XudpDecoder {
 public:
  explicit XudpDecoder(contract::Destination destination) : destination_(std::move(destination)) {}

  // Returns the datagrams completed by `bytes` in stream order. On an error the
  // packets of this call are dropped and the offending frame stays buffered.
  Expected<std::vector<XudpPacket>, XudpError> ingest(std::span<const std::uint8_t> bytes);

  std::size_t buffered() const noexcept { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // consumed prefix of buffer_, compacted on each call
  contract::Destination destination_;
};

}  // namespace qc::vless
