#pragma once
// Classifies an I/O error on the tunnel side of a relay: does it mean the
// local peer closed or reset its side (taken as that side's end of stream)?

#include <system_error>

#include <boost/system/error_code.hpp>

namespace qc::contract {

// True for connection reset, connection aborted, not connected, broken pipe
// (EPIPE, ECONNABORTED, ECONNRESET, ENOTCONN) and an unexpected end of stream
// (Asio's eof). False for everything else, time-outs and refusals included.
bool is_local_tcp_peer_close(const boost::system::error_code& error) noexcept;
bool is_local_tcp_peer_close(const std::error_code& error) noexcept;

}  // namespace qc::contract
