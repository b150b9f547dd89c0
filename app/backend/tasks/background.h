#pragma once
// Tasks that go on after a command has answered: blocking ones (the latency
// report, the exit for an update) on an owned pool of threads, joined when the
// process ends, and coroutines (the connect task, the background
// reconfiguration) on the application's loop. The count of running tasks
// lets a test wait until none is left before its state goes.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace qv::app {

void spawn_background(std::function<void()> task);
void spawn_background(boost::asio::awaitable<void> task);
// True when every spawned task ended within `limit`.
bool wait_background_idle(std::chrono::milliseconds limit);

}  // namespace qv::app
