#include "tun/relay.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "contract/peer_close.h"
#include "kit/select.h"
#include "kit/time_limit.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;

namespace {

boost::system::error_code stack_error_code(const pktstack::StackError& error) {
  if (error.kind == pktstack::StackError::Kind::BrokenPipe) return asio::error::broken_pipe;
  return asio::error::fault;
}

asio::awaitable<IoResult> read_stack(pktstack::TcpStream& stack, std::span<std::uint8_t> buffer) {
  co_return IoResult{co_await stack.read(buffer), {}};
}

// Direct and Hysteria 2 outbounds behind one face.
struct SocketSide {
  asio::ip::tcp::socket& socket;
  asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) co_return IoResult{};
    co_return IoResult{n, error};
  }
  asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> data) {
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return IoResult{n, error};
  }
  boost::system::error_code shutdown_write() {
    boost::system::error_code error;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    return error;
  }
};

struct Hysteria2Side {
  hysteria2::Hysteria2TcpStream& stream;
  asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) {
    auto result = co_await stream.async_read_some(buffer);
    if (!result) co_return IoResult{0, result.error()};
    co_return IoResult{*result, {}};
  }
  asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> data) {
    auto result = co_await stream.async_write_all(data);
    if (!result) co_return IoResult{0, result.error()};
    co_return IoResult{data.size(), {}};
  }
  boost::system::error_code shutdown_write() {
    auto result = stream.shutdown_write();
    return result ? boost::system::error_code() : result.error();
  }
};

// A read that the race cancelled before it had anything is not a result.
bool completed(const std::exception_ptr& fault, const IoResult& result) {
  return !fault && result.error != asio::error::operation_aborted;
}

template <class Side>
asio::awaitable<Expected<void, TunRuntimeError>> pump_io(pktstack::TcpStream& stack, Side side,
                                                         std::chrono::nanoseconds idle) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> up(kRelayBufferBytes), down(kRelayBufferBytes);
  bool upstream_open = true;
  const auto relay_failed = unexpected(TunRuntimeError(Kind::TcpRelay));

  auto finish = [&]() -> asio::awaitable<Expected<void, TunRuntimeError>> {
    auto finished = co_await finish_tun_response(idle, stack);
    if (!finished) co_return finished;
    (void)side.shutdown_write();  // its outcome does not matter any more
    co_return Expected<void, TunRuntimeError>();
  };

  for (;;) {
    std::optional<IoResult> up_result, down_result;
    asio::steady_timer timer(executor, idle);
    if (upstream_open) {
      auto [order, up_fault, up_value, down_fault, down_value, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, read_stack(stack, up), asio::deferred),
              asio::co_spawn(executor, side.read(down), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (completed(up_fault, up_value)) up_result = up_value;
      if (completed(down_fault, down_value)) down_result = down_value;
    } else {
      auto [order, down_fault, down_value, timer_error] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, side.read(down), asio::deferred),
                                                           timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (completed(down_fault, down_value)) down_result = down_value;
    }
    if (!up_result && !down_result) co_return unexpected(TunRuntimeError(Kind::Idle));

    // Both reads may have delivered: serve them in a random order.
    const bool upstream_first = kit::random_below(2) == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool serve_up = (turn == 0) == upstream_first;
      if (serve_up && up_result) {
        const IoResult read = *up_result;
        if (read.error) {
          if (contract::is_local_tcp_peer_close(read.error)) co_return co_await finish();
          co_return relay_failed;
        }
        if (read.bytes == 0) {
          upstream_open = false;
          if (side.shutdown_write()) co_return relay_failed;
          continue;
        }
        auto written = co_await kit::with_timeout(idle, side.write_all({up.data(), read.bytes}));
        if (!written || written->error) co_return relay_failed;
      } else if (!serve_up && down_result) {
        const IoResult read = *down_result;
        if (read.error) co_return relay_failed;
        if (read.bytes == 0) co_return co_await finish();
        auto written = co_await kit::with_timeout(idle, write_all_to_stack(stack, {down.data(), read.bytes}));
        if (!written) co_return relay_failed;
        if (written->error) {
          if (contract::is_local_tcp_peer_close(written->error)) co_return co_await finish();
          co_return relay_failed;
        }
      }
    }
  }
}

}  // namespace

asio::awaitable<IoResult> write_all_to_stack(pktstack::TcpStream& stack, std::span<const std::uint8_t> data) {
  std::size_t total = 0;
  while (!data.empty()) {
    auto written = co_await stack.write(data);
    if (!written) co_return IoResult{total, stack_error_code(written.error())};
    total += *written;
    data = data.subspan(*written);
  }
  co_return IoResult{total, {}};
}

asio::awaitable<Expected<void, TunRuntimeError>> finish_tun_response(std::chrono::nanoseconds idle,
                                                                     pktstack::TcpStream& stack) {
  auto shut = co_await kit::with_timeout(idle, stack.shutdown());
  if (!shut) co_return unexpected(TunRuntimeError(Kind::Idle));
  if (!*shut) {
    if (contract::is_local_tcp_peer_close(stack_error_code(shut->error()))) co_return Expected<void, TunRuntimeError>();
    co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  }
  co_return Expected<void, TunRuntimeError>();
}

asio::awaitable<Expected<void, TunRuntimeError>> relay(pktstack::TcpStream& stack, OpenedTcp opened,
                                                       std::chrono::nanoseconds idle) {
  switch (opened.index()) {
    case 0:
      co_return co_await pump_vless(stack, std::get<0>(std::move(opened)), idle);
    case 1: {
      auto stream = std::get<1>(std::move(opened));
      co_return co_await pump_io(stack, Hysteria2Side{stream}, idle);
    }
    default: {
      auto socket = std::get<2>(std::move(opened));
      co_return co_await pump_io(stack, SocketSide{socket}, idle);
    }
  }
}

}  // namespace qc::tun
