/*
 * Answers whether an I/O error means the local peer closed its side. Both overloads share one
 * errno test, but only the Boost overload also accepts Asio's eof; the std overload hands any code
 * outside the system and generic categories to the Boost one.
 */
#include "contract/peer_close.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace qc::contract {
namespace {

bool is_peer_close_errno(int value) noexcept {
  return value == EPIPE || value == ECONNABORTED || value == ECONNRESET || value == ENOTCONN;
}

}  // namespace

bool is_local_tcp_peer_close(const boost::system::error_code& error) noexcept {
  if (!error) return false;
  if (error == boost::asio::error::eof) return true;
  const auto& category = error.category();
  // Only these two categories carry errno values; any other category that is not eof is false.
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    return is_peer_close_errno(error.value());
  }
  return false;
}

bool is_local_tcp_peer_close(const std::error_code& error) noexcept {
  if (!error) return false;
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category()) {
    return is_peer_close_errno(error.value());
  }
  // A Boost error carried in a std::error_code keeps its own category.
  return is_local_tcp_peer_close(boost::system::error_code(error));
}

}  // namespace qc::contract
