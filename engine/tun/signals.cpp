#include "tun/signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::tun {

boost::asio::awaitable<void> wait_for_shutdown(ShutdownReceiver shutdown) {
  co_await shutdown.wait_until([](bool value) { return value; });
}

boost::asio::awaitable<bool> network_changed_since(kit::WatchReceiver<std::uint64_t> generation, std::uint64_t start) {
  namespace asio = boost::asio;
  // A cancellation (the connection ended another way) is an answer, not an
  // exception: it comes once per connection.
  for (;;) {
    if (generation.borrow_and_update() != start) co_return true;
    auto [error] = co_await generation.async_changed(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return false;
    if (error) break;  // the sender is gone: no change will come
  }
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qc::tun
