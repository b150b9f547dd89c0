/*
 * Each async_read_some or async_write_some spawns a coroutine on the stored executor. That
 * coroutine does one read or write on the stack stream and hands (error, bytes) to the completion
 * token through async_initiate. Only the first buffer of a sequence is used, so one call may move
 * fewer bytes than the sequence holds.
 */
#pragma once
// The stack's TCP stream seen as an Asio async stream (read_some/write_some),
// for code written against Asio streams such as DNS over TCP.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>

#include "pktstack/tcp.h"

namespace qc::tun {

namespace stack_stream_detail {
using Outcome = std::pair<boost::system::error_code, std::size_t>;
// An empty buffer gives no error and 0 bytes; a read of 0 bytes from the stream is reported as
// eof.
boost::asio::awaitable<Outcome> read_some(pktstack::TcpStream& stream, boost::asio::mutable_buffer buffer);
// A failed write is reported as broken_pipe with 0 bytes.
boost::asio::awaitable<Outcome> write_some(pktstack::TcpStream& stream, boost::asio::const_buffer buffer);
}  // namespace stack_stream_detail

class StackStreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  // Holds the stream by pointer, so the stream must outlive the adapter and every operation it has
  // started.
  StackStreamAdapter(pktstack::TcpStream& stream, executor_type executor)
      : stream_(&stream), executor_(std::move(executor)) {}
  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return start(stack_stream_detail::read_some(*stream_, first), std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return start(stack_stream_detail::write_some(*stream_, first), std::forward<Token>(token));
  }

 private:
  template <class Token>
  auto start(boost::asio::awaitable<stack_stream_detail::Outcome> operation, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [executor = executor_](auto handler, boost::asio::awaitable<stack_stream_detail::Outcome> op) {
          boost::asio::co_spawn(executor, std::move(op),
                                [handler = std::move(handler)](std::exception_ptr fault,
                                                               stack_stream_detail::Outcome outcome) mutable {
                                  // An exception inside the spawned coroutine reaches the handler
                                  // as operation_aborted with 0 bytes instead of propagating.
                                  if (fault) outcome = {boost::asio::error::operation_aborted, 0};
                                  std::move(handler)(outcome.first, outcome.second);
                                });
        },
        token, std::move(operation));
  }

  pktstack::TcpStream* stream_;
  executor_type executor_;
};

}  // namespace qc::tun
