#pragma once
// Polls a test's condition for as long as the work it waits for moves on.

#include <chrono>
#include <thread>
#include <utility>

namespace qc::testing {

// Polls `done()` every 20 ms until it holds. Gives up only once `progress()`
// (a count the awaited work moves, such as the datagrams taken so far) has
// stood still for `quiet`: a busy machine makes the wait longer, never false,
// and a right result still ends it at once. Whether `done()` holds at the end.
template <class Done, class Progress>
bool poll_while_progress(Done done, Progress progress, std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
  auto seen = progress();
  auto last_change = std::chrono::steady_clock::now();
  while (!done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now_seen = progress();
    const auto now = std::chrono::steady_clock::now();
    if (!(now_seen == seen)) {
      seen = std::move(now_seen);
      last_change = now;
    } else if (now - last_change > quiet) {
      return done();
    }
  }
  return true;
}

}  // namespace qc::testing
