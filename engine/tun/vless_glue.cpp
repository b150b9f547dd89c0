// The data plane's use of the VLESS+REALITY+Vision client.
#include "tun/vless_glue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/peer_close.h"
#include "kit/select.h"
#include "kit/time_limit.h"
#include "tun/relay.h"
#include "vless/client.h"
#include "vless/udp_session.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;
using VlessResult = Expected<void, TunRuntimeError>;

namespace {
// Only the client error's message text is carried over.
TunRuntimeError wrap(const vless::VlessRealityVisionRuntimeError& error) { return TunRuntimeError::vless(error.message()); }

// ok false means the race cancelled the read and there is no outcome to act on. ok true with an
// error is a transport failure, and ok true with bytes 0 is the server's end of stream.
struct VlessRead {
  bool ok = false;
  std::size_t bytes = 0;
  std::optional<TunRuntimeError> error;
};

// A read that the race cancelled reports a transport error; it is not a
// result (the stream keeps whatever it had buffered for the next read).
asio::awaitable<VlessRead> read_vless(vless::VlessRealityVisionStream& stream, std::span<std::uint8_t> buffer) {
  auto read = co_await stream.read(buffer);
  if (!read) {
    const auto state = co_await asio::this_coro::cancellation_state;
    // The cancellation state is checked after the read fails, so the losing branch of a race is
    // not mistaken for a server fault.
    if (state.cancelled() != asio::cancellation_type::none) co_return VlessRead{};
    co_return VlessRead{true, 0, wrap(read.error())};
  }
  co_return VlessRead{true, *read, std::nullopt};
}

// Wraps the stack read so that it can run as a spawned branch of the race.
asio::awaitable<IoResult> read_stack(pktstack::TcpStream& stack, std::span<std::uint8_t> buffer) {
  co_return IoResult{co_await stack.read(buffer), {}};
}

// Closes the VLESS stream within `limit`: nothing on success, else its error.
asio::awaitable<std::optional<TunRuntimeError>> close_within(vless::VlessRealityVisionStream& stream,
                                                             std::chrono::nanoseconds limit) {
  // A timeout (no value) becomes a TcpRelay error; a close that finished with an error keeps the
  // client's message.
  auto closed = co_await kit::with_timeout(limit, stream.close());
  if (!closed) co_return TunRuntimeError(Kind::TcpRelay);
  if (!*closed) co_return wrap(closed->error());
  co_return std::nullopt;
}
}  // namespace

asio::awaitable<Expected<VlessStreamPtr, TunRuntimeError>> open_vless_stream(
    std::shared_ptr<vless::VlessRealityVisionClient> client, contract::Destination destination) {
  auto stream = co_await client->open_tcp(std::move(destination));
  // A failed open keeps the client's message; the stream is held shared so the relay can take it
  // by value.
  if (!stream) co_return unexpected(wrap(stream.error()));
  co_return VlessStreamPtr(std::move(*stream));
}

asio::awaitable<VlessResult> pump_vless(pktstack::TcpStream& stack, VlessStreamPtr stream,
                                        std::chrono::nanoseconds idle) {
  // Each round races a stack read, a server read and an idle timer, and the first to finish
  // cancels the others. After the application half-closes, only the server read and the timer
  // race.
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> up(kRelayBufferBytes), down(kRelayBufferBytes);
  bool upstream_open = true;
  const auto short_bound = short_limit(idle);
  for (;;) {
    std::optional<IoResult> up_result;
    std::optional<VlessRead> down_result;
    // The timer is made fresh each round, so the idle limit counts from the start of this round's
    // race.
    asio::steady_timer timer(executor, idle);
    if (upstream_open) {
      auto [order, up_fault, up_value, down_fault, down_value, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, read_stack(stack, up), asio::deferred),
              asio::co_spawn(executor, read_vless(*stream, down), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // A branch counts only if it ended without an exception; a server read that the race
      // cancelled carries ok false and is dropped.
      if (!up_fault) up_result = up_value;
      if (!down_fault && down_value.ok) down_result = down_value;
    } else {
      auto [order, down_fault, down_value, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, read_vless(*stream, down), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!down_fault && down_value.ok) down_result = down_value;
    }
    // Neither read finished, so the timer won and the flow was quiet for a whole idle period.
    if (!up_result && !down_result) co_return unexpected(TunRuntimeError(Kind::Idle));
    // When both reads came back in one round, a coin flip picks which is served first, so neither
    // direction is always favored.
    const bool upstream_first = kit::random_below(2) == 0;
    for (int turn = 0; turn < 2; ++turn) {
      // Turn 0 serves upstream exactly when upstream_first holds, and turn 1 serves the other
      // direction. For example, with upstream_first false, turn 0 gives serve_up false (down) and
      // turn 1 gives true (up).
      const bool serve_up = (turn == 0) == upstream_first;
      if (serve_up && up_result) {
        if (up_result->error) {
          // A local peer close ends the relay as success after a bounded close of the server
          // stream; any other stack error is a TcpRelay failure.
          if (!contract::is_local_tcp_peer_close(up_result->error)) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
          (void)co_await close_within(*stream, short_bound);
          co_return VlessResult();
        }
        // Zero bytes is the application's half-close: the stack is no longer read, but server data
        // keeps flowing until the server ends or the flow goes idle.
        if (up_result->bytes == 0) {
          upstream_open = false;  // not passed on to the server
          continue;
        }
        // The write is bounded by the idle time; a timeout is a TcpRelay error and a client write
        // error keeps its message.
        auto written = co_await kit::with_timeout(idle, stream->write_all({up.data(), up_result->bytes}));
        if (!written) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
        if (!*written) co_return unexpected(wrap(written->error()));
      } else if (!serve_up && down_result) {
        if (down_result->error) co_return unexpected(*down_result->error);
        // At the server's end of stream, the stack side's response is finished first, then the
        // VLESS stream is closed within the short bound, and a close failure becomes the result.
        if (down_result->bytes == 0) {
          auto finished = co_await finish_tun_response(idle, stack);
          if (!finished) co_return finished;
          if (auto failed = co_await close_within(*stream, short_bound)) co_return unexpected(*failed);
          co_return VlessResult();
        }
        auto written = co_await kit::with_timeout(idle, write_all_to_stack(stack, {down.data(), down_result->bytes}));
        if (!written) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
        // This mirrors the upstream case: the application closing its side while answers are
        // written counts as a normal end.
        if (written->error) {
          if (!contract::is_local_tcp_peer_close(written->error)) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
          (void)co_await close_within(*stream, short_bound);
          co_return VlessResult();
        }
      }
    }
  }
}

asio::awaitable<bool> run_vless_udp_flow(std::shared_ptr<vless::VlessRealityVisionClient> client,
                                         contract::Destination target,
                                         kit::ChannelReceiver<std::vector<std::uint8_t>> uplink, VlessAnswer answer,
                                         std::function<void(std::chrono::nanoseconds, bool)> observed) {
  const auto started = std::chrono::steady_clock::now();
  auto session = co_await client->open_udp(std::move(target));
  // The duration covers open_udp alone and is reported whether or not the open succeeded.
  if (observed) observed(std::chrono::steady_clock::now() - started, session.has_value());
  if (!session) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Answers pass from the session's run through a 64-slot queue to the forwarder, which hands each
  // payload to answer.
  auto [packets_in, packets_out] = kit::make_channel<vless::XudpPacket>(64);
  auto forward = [](kit::ChannelReceiver<vless::XudpPacket> packets, VlessAnswer deliver) -> asio::awaitable<bool> {
    for (;;) {
      auto packet = co_await packets.receive();
      if (!packet) co_return false;  // the session's packet queue closed
      // A false from answer stops the forwarder, which ends the race and cancels the session.
      if (!deliver(std::move(packet->payload))) co_return false;
    }
  };
  auto [order, run_fault, ran, forward_fault, forwarded] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, (*session)->run(std::move(uplink), std::move(packets_in)), asio::deferred),
          asio::co_spawn(executor, forward(std::move(packets_out), std::move(answer)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Success needs the session's run to finish first, without an exception, and with a value. The
  // forwarder finishing first, after a refused answer or a closed queue, counts as failure.
  if (order[0] == 0 && !run_fault) co_return ran.has_value();
  co_return false;
}

}  // namespace qc::tun
