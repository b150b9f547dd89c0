#include "tun/relay.h"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/peer_close.h"
#include "kit/select.h"
#include "kit/time_limit.h"

namespace qc::tun {

namespace asio = boost::asio;
using Kind = TunRuntimeError::Kind;
using Clock = std::chrono::steady_clock;
using Result = Expected<void, TunRuntimeError>;

namespace {

boost::system::error_code stack_error_code(const pktstack::StackError& error) {
  if (error.kind == pktstack::StackError::Kind::BrokenPipe) return asio::error::broken_pipe;
  return asio::error::fault;
}

// The task has been cancelled: its next wait (even of a coroutine) would throw.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// How one of the relay's three tasks ended; `ends` false: the task is done but
// the relay goes on (the upstream after passing the application's half-close).
struct Ending {
  bool ends = true;
  Result result;
};

// When the relay's race ends: the first task that ends the relay cancels the
// other two.
struct EndsRelay {
  template <class Fault>
  asio::cancellation_type_t operator()(const Fault& fault, const Ending& ending) const {
    return fault || ending.ends ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Bytes lent by the stack stream that the outbound took: read from the ring
// when the write ends, however it ends (a cancelled relay destroys it too).
struct SentFromRing {
  explicit SentFromRing(pktstack::TcpStream& from) : stack(from) {}
  SentFromRing(const SentFromRing&) = delete;
  SentFromRing& operator=(const SentFromRing&) = delete;
  ~SentFromRing() { stack.consume(bytes); }
  pktstack::TcpStream& stack;
  std::size_t bytes = 0;
};

class Relay {
 public:
  Relay(pktstack::TcpStream& stack, contract::ByteStream& outbound, std::chrono::nanoseconds idle,
        asio::any_io_executor executor, std::shared_ptr<RelayActivity> activity)
      : stack_(stack),
        outbound_(outbound),
        idle_(idle),
        down_(kRelayBufferBytes),
        activity_(std::move(activity)),
        timer_(std::move(executor)) {
    activity_->last = Clock::now();
    activity_->attach(stack_, timer_);
  }
  ~Relay() { activity_->detach(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  asio::awaitable<Result> run() {
    auto executor = co_await asio::this_coro::executor;
    auto [order, up_fault, up_end, down_fault, down_end, watch_fault, watch_end] =
        co_await kit::race_until(executor, EndsRelay{}, upstream(), downstream(), watchdog());
    const std::exception_ptr* faults[] = {&up_fault, &down_fault, &watch_fault};
    Ending* endings[] = {&up_end, &down_end, &watch_end};
    // The first task to end the relay decides; the others were cancelled after it.
    for (std::size_t index : order) {
      if (*faults[index]) std::rethrow_exception(*faults[index]);
      if (endings[index]->ends) co_return std::move(endings[index]->result);
    }
    co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  }

 private:
  // Application to outbound; the application's end of stream is passed on.
  // The bytes go out from the stack's receive ring in place.
  asio::awaitable<Ending> upstream() {
    for (;;) {
      // At most one relay chunk per write, as the outbounds expect (a Vision
      // frame carries at most 65535 bytes; the ring may hold more).
      const pktstack::TcpStream::Lent lent = co_await stack_.lend(kRelayBufferBytes);
      const std::size_t n = lent.size();
      activity_->last = Clock::now();
      activity_->up_busy = activity_->last;
      // Each await its own statement: g++ 12 mishandles temporaries of a
      // co_await inside a larger expression.
      Result moved;
      if (n == 0) {
        auto shut = co_await outbound_.shutdown_write();
        moved = std::move(shut);
      } else {
        const std::span<const std::uint8_t> pieces[] = {lent.first, lent.second};
        // What left is read from the ring, also when the write fails or the
        // relay is cancelled under it; the rest stays there unread.
        SentFromRing sent{stack_};
        auto written = co_await outbound_.write_all(std::span(pieces, lent.second.empty() ? 1 : 2), sent.bytes);
        moved = std::move(written);
      }
      activity_->up_busy.reset();
      activity_->last = Clock::now();
      // Once the outbound has ended, the closing steps alone decide.
      if (activity_->finishing) co_return Ending{false, {}};
      if (!moved) co_return Ending{true, unexpected(moved.error())};
      if (n == 0) co_return Ending{false, {}};
    }
  }

  // Outbound to application, then the closing steps.
  asio::awaitable<Ending> downstream() {
    for (;;) {
      auto n = co_await outbound_.read(down_);
      if (!n) co_return Ending{true, unexpected(n.error())};
      activity_->last = Clock::now();
      if (*n == 0) {
        auto finished = co_await finish();
        co_return Ending{true, std::move(finished)};
      }
      activity_->down_busy = activity_->last;
      const IoResult written = co_await write_all_to_stack(stack_, {down_.data(), *n});
      activity_->down_busy.reset();
      activity_->last = Clock::now();
      if (written.error) {
        if (!contract::is_local_tcp_peer_close(written.error)) co_return Ending{true, unexpected(TunRuntimeError(Kind::TcpRelay))};
        // The application has gone: close the outbound, whatever that gives.
        activity_->finishing = true;
        (void)co_await kit::with_timeout(short_limit(idle_), outbound_.shutdown_write());
        co_return Ending{true, {}};
      }
    }
  }

  // The outbound ended: the application gets its end of stream, then the
  // outbound is closed within the short limit.
  asio::awaitable<Result> finish() {
    activity_->finishing = true;
    auto finished = co_await finish_tun_response(idle_, stack_);
    if (!finished) co_return finished;
    // The connection's close often ends the relay at this very moment; what
    // follows would only throw.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
    auto closed = co_await kit::with_timeout(short_limit(idle_), outbound_.shutdown_write());
    if (!outbound_.close_is_checked()) co_return Result();
    if (!closed) co_return unexpected(TunRuntimeError(Kind::TcpRelay));
    co_return std::move(*closed);
  }

  // One timer for the whole relay: idle when nothing has moved for the idle
  // time while neither direction is writing; a failure when a write has taken
  // the idle time.
  asio::awaitable<Ending> watchdog() {
    for (;;) {
      if (activity_->evicted()) co_return Ending{true, unexpected(TunRuntimeError(Kind::Idle))};
      const auto now = Clock::now();
      auto deadline = now + idle_;
      bool busy = false;
      for (const auto& since : {activity_->up_busy, activity_->down_busy}) {
        if (!since) continue;
        busy = true;
        if (now - *since >= idle_) co_return Ending{true, unexpected(TunRuntimeError(Kind::TcpRelay))};
        deadline = std::min(deadline, *since + idle_);
      }
      if (!busy && !activity_->finishing) {
        if (now - activity_->last >= idle_) co_return Ending{true, unexpected(TunRuntimeError(Kind::Idle))};
        deadline = std::min(deadline, activity_->last + idle_);
      }
      timer_.expires_at(deadline);
      // Cancelled by an eviction: seen at the top of the loop. Cancelled with
      // the relay (its usual end): done, without the exception the next wait
      // would throw; a cancelled task's ending is never the relay's outcome.
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Ending{true, unexpected(TunRuntimeError(Kind::TcpRelay))};
    }
  }

  pktstack::TcpStream& stack_;
  contract::ByteStream& outbound_;
  std::chrono::nanoseconds idle_;
  std::vector<std::uint8_t> down_;  // the upstream needs no buffer of its own
  std::shared_ptr<RelayActivity> activity_;
  asio::steady_timer timer_;  // the watchdog's
};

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

asio::awaitable<Result> finish_tun_response(std::chrono::nanoseconds idle, pktstack::TcpStream& stack) {
  auto shut = co_await kit::with_timeout(idle, stack.shutdown());
  if (!shut) co_return unexpected(TunRuntimeError(Kind::Idle));
  if (!*shut) {
    if (contract::is_local_tcp_peer_close(stack_error_code(shut->error()))) co_return Result();
    co_return unexpected(TunRuntimeError(Kind::TcpRelay));
  }
  co_return Result();
}

asio::awaitable<Result> relay(pktstack::TcpStream& stack, contract::ByteStream& outbound, std::chrono::nanoseconds idle,
                              std::shared_ptr<RelayActivity> activity) {
  Relay relay(stack, outbound, idle, co_await asio::this_coro::executor, std::move(activity));
  co_return co_await relay.run();
}

}  // namespace qc::tun
