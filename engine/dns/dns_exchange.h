#pragma once
// One DNS exchange with one resolver over a fresh, protected UDP socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>

#include "contract/socket_protector.h"
#include "dns/dns_message.h"
#include "kit/expected.h"

namespace qc::dns {

// No protector is success; a refusal is ProtectFailed.
Expected<void, DnsError> protect_socket(contract::PlatformSocket socket,
                                        const contract::SharedSocketProtector& protector);

// Sends query as one datagram and waits for one answer, all within timeout.
// The answer counts only with at least 12 bytes, the query's ID and QR set
// (else BadResponse); its rcode is not examined. Socket set-up failures are
// SocketFailed or ProtectFailed; send, receive or deadline failures are
// LocalResolutionFailed. The socket is closed in every case.
boost::asio::awaitable<Expected<Bytes, DnsError>> exchange_dns(boost::asio::ip::udp::endpoint resolver, Bytes query,
                                                               std::chrono::nanoseconds timeout,
                                                               contract::SharedSocketProtector protector);

}  // namespace qc::dns
