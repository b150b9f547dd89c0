#include "app/backend/tasks/background.h"

#include <condition_variable>
#include <mutex>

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

}  // namespace

void spawn_background(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    ++running;
  }
  pool().post([task = std::move(task)]() mutable {
    task();
    task = nullptr;  // whatever the task owned (the slot guard) goes before it counts as ended
    std::lock_guard lock(mutex);
    --running;
    idle.notify_all();
  });
}

bool wait_background_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return idle.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace qv::app
