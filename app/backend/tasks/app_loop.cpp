#include "app/backend/tasks/app_loop.h"

namespace qv::app {
namespace {

qc::kit::Loop& loop() {
  // Destroyed at exit after everything that was created once it ran (the
  // daemon controller makes sure of that), so no timer outlives its context.
  static qc::kit::Loop instance("qv-app-loop");
  return instance;
}

}  // namespace

boost::asio::any_io_executor app_executor() { return loop().executor(); }

qc::kit::LoopHandle app_loop() { return loop().handle(); }

WorkerPool& blocking_pool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace qv::app
