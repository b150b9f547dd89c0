#include "app/backend/tasks/background.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "app/backend/tasks/app_loop.h"
#include "app/backend/tasks/worker_pool.h"

namespace qv::app {
namespace {

std::mutex mutex;
std::condition_variable idle;
int running = 0;  // guarded by mutex

// Owned threads: the pool joins them when the process ends.
WorkerPool& pool() {
  static WorkerPool tasks;
  return tasks;
}

void started() {
  std::lock_guard lock(mutex);
  ++running;
}

void ended() {
  std::lock_guard lock(mutex);
  --running;
  idle.notify_all();
}

}  // namespace

void spawn_background(std::function<void()> task) {
  started();
  pool().post([task = std::move(task)]() mutable {
    task();
    task = nullptr;  // whatever the task owned (the slot guard) goes before it counts as ended
    ended();
  });
}

void spawn_background(boost::asio::awaitable<void> task) {
  started();
  // The coroutine's frame, and what it owned, is gone before the handler runs.
  boost::asio::co_spawn(app_executor(), std::move(task), [](std::exception_ptr) { ended(); });
}

bool wait_background_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return idle.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace qv::app
