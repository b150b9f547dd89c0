/*
 * Tests the start-cancellation registry: ids come from new_start_cancellation, cancel_start marks
 * the token, release_start_cancellation forgets the id, and a token found earlier keeps its state
 * after release.
 */
#include "registry/cancellations.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qc::registry {
namespace {

TEST(StartCancellations, TokenOutlivesReleaseForItsHolder) {
  std::uint64_t id = new_start_cancellation();
  ASSERT_NE(id, 0u);
  auto held = find_start_cancellation(id);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->is_cancelled());
  EXPECT_TRUE(cancel_start(id));
  EXPECT_TRUE(held->is_cancelled());
  release_start_cancellation(id);
  // Once released, the id is unknown to both cancel_start and find_start_cancellation.
  EXPECT_FALSE(cancel_start(id));
  EXPECT_FALSE(find_start_cancellation(id).has_value());
  // The copy found before the release still reports the cancel.
  EXPECT_TRUE(held->is_cancelled());
  release_start_cancellation(id);  // unknown ids are ignored
}

TEST(StartCancellations, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = new_start_cancellation();
        ids[t].push_back(id);
        cancel_start(id);
        release_start_cancellation(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, no two neighbours are equal, so all 1600 ids from the eight threads are
  // distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace qc::registry
