#pragma once
// Tasks that go on after a command has answered (the connect task, the
// background reconfiguration, the latency report, the exit for an update). They run on an owned pool of threads, joined
// when the process ends; the count of running tasks lets a test wait until
// none is left before its state goes.

#include <chrono>
#include <functional>

namespace qv::app {

void spawn_background(std::function<void()> task);
// True when every spawned task ended within `limit`.
bool wait_background_idle(std::chrono::milliseconds limit);

}  // namespace qv::app
