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

bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Direct and Hysteria 2 outbounds behind one face. try_read and try_write serve what
// is possible without waiting (nothing, or 0 bytes, when they cannot).
struct SocketSide {
  asio::ip::tcp::socket& socket;
  bool polling = false;  // the socket is in non-blocking mode: try_read/try_write may run
  void prepare() {
    boost::system::error_code error;
    socket.non_blocking(true, error);
    polling = !error;
  }
  std::optional<IoResult> try_read(std::span<std::uint8_t> buffer) {
    if (!polling) return std::nullopt;
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (would_block(error)) return std::nullopt;
    if (error == asio::error::eof) return IoResult{};
    return IoResult{n, error};
  }
  std::size_t try_write(std::span<const std::uint8_t> data, boost::system::error_code& error) {
    std::size_t total = 0;
    while (polling && total < data.size()) {
      total += socket.write_some(asio::buffer(data.data() + total, data.size() - total), error);
      if (would_block(error)) {
        error = {};
        break;
      }
      if (error) break;
    }
    return total;
  }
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
  void prepare() {}
  std::optional<IoResult> try_read(std::span<std::uint8_t>) { return std::nullopt; }
  std::size_t try_write(std::span<const std::uint8_t>, boost::system::error_code&) { return 0; }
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

  side.prepare();
  for (;;) {
    std::optional<IoResult> up_result, down_result;
    // Data already waiting on either side is taken at once, polling from a random side;
    // the race below (with its idle limit) runs only when neither has any.
    const bool poll_up_first = kit::random_below(2) == 0;
    for (int turn = 0; turn < 2 && !up_result && !down_result; ++turn) {
      if ((turn == 0) == poll_up_first) {
        if (upstream_open) {
          if (auto n = stack.try_read(up)) up_result = IoResult{*n, {}};
        }
      } else {
        down_result = side.try_read(down);
      }
    }
    if (!up_result && !down_result && upstream_open) {
      asio::steady_timer timer(executor, idle);
      auto [order, up_fault, up_value, down_fault, down_value, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, read_stack(stack, up), asio::deferred),
              asio::co_spawn(executor, side.read(down), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (completed(up_fault, up_value)) up_result = up_value;
      if (completed(down_fault, down_value)) down_result = down_value;
    } else if (!up_result && !down_result) {
      asio::steady_timer timer(executor, idle);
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
        // What the outbound takes at once needs no time limit; the rest waits under one.
        std::span<const std::uint8_t> rest(up.data(), read.bytes);
        boost::system::error_code error;
        rest = rest.subspan(side.try_write(rest, error));
        if (error) co_return relay_failed;
        if (!rest.empty()) {
          auto written = co_await kit::with_timeout(idle, side.write_all(rest));
          if (!written || written->error) co_return relay_failed;
        }
      } else if (!serve_up && down_result) {
        const IoResult read = *down_result;
        if (read.error) co_return relay_failed;
        if (read.bytes == 0) co_return co_await finish();
        std::span<const std::uint8_t> rest(down.data(), read.bytes);
        boost::system::error_code error;
        while (!rest.empty()) {  // what the send ring takes at once
          auto taken = stack.try_write(rest);
          if (!taken) error = stack_error_code(taken.error());
          if (!taken || *taken == 0) break;
          rest = rest.subspan(*taken);
        }
        if (!error && !rest.empty()) {
          auto written = co_await kit::with_timeout(idle, write_all_to_stack(stack, rest));
          if (!written) co_return relay_failed;
          error = written->error;
        }
        if (error) {
          if (contract::is_local_tcp_peer_close(error)) co_return co_await finish();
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
