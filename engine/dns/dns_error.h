#pragma once
// The DNS engine's typed error, one byte, with fixed English messages.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace qc::dns {

enum class DnsError : std::uint8_t {
  BadConfig = 0,
  BadMessage = 1,
  UnsupportedMessage = 2,
  BadResponse = 3,
  FakeIpExhausted = 4,
  SocketFailed = 5,
  ProtectFailed = 6,
  LocalResolutionFailed = 7,
};

std::string_view message(DnsError error) noexcept;
std::ostream& operator<<(std::ostream& out, DnsError error);

// The one failure of a DNS-over-TCP connection; the data plane shows it as
// its own "TCP relay failed".
enum class DnsTcpError : std::uint8_t { RelayFailed };
std::string_view message(DnsTcpError error) noexcept;

}  // namespace qc::dns
