#include "tun/signals.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qc::tun {

boost::asio::awaitable<void> wait_for_shutdown(ShutdownReceiver shutdown) {
  co_await shutdown.wait_until([](bool value) { return value; });
}

boost::asio::awaitable<void> network_changed_since(kit::WatchReceiver<std::uint64_t> generation, std::uint64_t start) {
  if (co_await generation.wait_until([start](std::uint64_t value) { return value != start; })) co_return;
  co_await wait_forever();
}

boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qc::tun
