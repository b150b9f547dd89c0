#pragma once
// The application's loop for the work that waits on the helper daemon: the
// daemon controller, its link and the command bodies that await them all run
// on this one thread, in order, so nothing there needs a lock and no thread
// ever blocks waiting for the daemon. It lives as long as the process.
// Blocking work (HTTP, keychain, files) goes to the blocking pool, never here.

#include <boost/asio/any_io_executor.hpp>

#include "app/backend/tasks/worker_pool.h"
#include "kit/loop.h"

namespace qv::app {

// Both create the loop on first use.
boost::asio::any_io_executor app_executor();
// Posts from other threads go through the handle: after the loop has ended
// they fail softly instead of reaching a destroyed context.
qc::kit::LoopHandle app_loop();

// Where on_workers (awaiting.h) runs blocking work.
WorkerPool& blocking_pool();

}  // namespace qv::app
