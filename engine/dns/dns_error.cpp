/*
 * Maps each DnsError to a fixed English message for logs and streams.
 */
#include "dns/dns_error.h"

namespace qc::dns {

std::string_view message(DnsError error) noexcept {
  switch (error) {
    case DnsError::BadConfig: return "DNS engine configuration is invalid";
    case DnsError::BadMessage: return "DNS message is invalid";
    case DnsError::UnsupportedMessage: return "DNS message shape is unsupported";
    case DnsError::BadResponse: return "DNS response is invalid";
    case DnsError::FakeIpExhausted: return "DNS FakeIP map is exhausted";
    case DnsError::SocketFailed: return "DNS socket could not be created";
    case DnsError::ProtectFailed: return "DNS socket protection failed";
    case DnsError::LocalResolutionFailed: return "local DNS resolution failed";
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return "DNS message is invalid";
}

std::ostream& operator<<(std::ostream& out, DnsError error) { return out << message(error); }

// DnsTcpError has one value, so the argument is not examined.
std::string_view message(DnsTcpError) noexcept { return "TCP relay failed"; }

}  // namespace qc::dns
