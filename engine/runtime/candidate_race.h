#pragma once
// Racing a pool's candidate preparations: all are started together (at most
// 64 run at a time, the rest wait their turn), the first success wins, and
// those still running are handed on rather than aborted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/expected.h"
#include "kit/semaphore.h"
#include "kit/task_set.h"
#include "kit/time_limit.h"
#include "runtime/start_error.h"

namespace qc::runtime {

// Bounds the sockets and sessions one connection's preparations hold at once.
inline constexpr std::size_t kMaxConcurrentPreparations = 64;

// Candidate preparations running on one event loop. Use from that loop only;
// destroying the set aborts what still runs.
template <class T>
class PreparationSet {
 public:
  using Result = Expected<T, StartError>;
  // How one preparation ended; no result when it ended with a fault.
  using Finished = std::optional<Result>;

  explicit PreparationSet(boost::asio::any_io_executor executor)
      : tasks_(executor), permits_(kMaxConcurrentPreparations), results_(std::make_shared<Results>()) {}

  // Starts the preparation; it waits for a permit before its first step.
  void spawn(boost::asio::awaitable<Result> preparation) {
    auto results = results_;
    auto id = std::make_shared<kit::TaskId>(0);
    kit::TaskId spawned = tasks_.spawn(
        "candidate preparation",
        [](kit::Semaphore permits, std::shared_ptr<Results> results, std::shared_ptr<kit::TaskId> id,
           boost::asio::awaitable<Result> preparation) -> boost::asio::awaitable<void> {
          auto [error, permit] = co_await permits.async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (error) co_return;
          Result result = co_await std::move(preparation);
          results->emplace(*id, std::move(result));
        }(permits_, results, id, std::move(preparation)));
    *id = spawned;
  }

  bool empty() const { return tasks_.empty(); }

  // The next preparation to end; nothing when the set is empty.
  boost::asio::awaitable<std::optional<Finished>> next() {
    std::optional<kit::TaskExit> exit = co_await tasks_.join_next();
    if (!exit) co_return std::nullopt;
    auto found = results_->find(exit->id);
    if (found == results_->end()) co_return Finished{};
    Result result = std::move(found->second);
    results_->erase(found);
    co_return Finished{std::move(result)};
  }

 private:
  using Results = std::map<kit::TaskId, Result>;
  kit::TaskSet tasks_;
  kit::Semaphore permits_;
  std::shared_ptr<Results> results_;
};

template <class T>
struct RaceWin {
  T winner;
  // The preparations still running when the winner was taken.
  std::unique_ptr<PreparationSet<T>> remaining;
};

// The first preparation to succeed before the deadline. Fails with
// startup_timed_out at the deadline, exit_country_mismatch when every
// preparation failed and one of them for that reason, otherwise
// connection_failed (also for an empty list).
template <class T>
boost::asio::awaitable<Expected<RaceWin<T>, StartError>> race_first(
    std::vector<boost::asio::awaitable<Expected<T, StartError>>> preparations,
    std::chrono::steady_clock::time_point deadline) {
  auto set = std::make_unique<PreparationSet<T>>(co_await boost::asio::this_coro::executor);
  for (auto& preparation : preparations) set->spawn(std::move(preparation));
  bool mismatch = false;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto next = co_await kit::with_timeout(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)),
                                           set->next());
    if (!next) co_return unexpected(StartError::startup_timed_out);
    if (!*next) co_return unexpected(mismatch ? StartError::exit_country_mismatch : StartError::connection_failed);
    auto& finished = **next;
    if (!finished) continue;  // a fault: neither success nor mismatch
    if (finished->has_value()) co_return RaceWin<T>{std::move(*finished).value(), std::move(set)};
    if (finished->error() == StartError::exit_country_mismatch) mismatch = true;
  }
}

}  // namespace qc::runtime
