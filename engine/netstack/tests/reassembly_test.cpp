#include "netstack/reassembly.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/byte_ring.h"
#include "netstack/ring_pages.h"

namespace qc::netstack {
namespace {

TEST(Reassembly, MergesRangesAndReportsContiguousBytes) {
  Reassembly r;
  EXPECT_TRUE(r.add(10, 20));
  EXPECT_TRUE(r.add(30, 40));
  EXPECT_TRUE(r.add(18, 32));  // bridges both
  EXPECT_EQ(r.ranges(), 1u);
  EXPECT_EQ(r.advance(5), 0u);   // [0,5) arrives, hole 5..10 remains (ranges now 5..35)
  EXPECT_EQ(r.advance(5), 30u);  // hole filled: 30 more bytes were already there
  EXPECT_TRUE(r.empty());
}

TEST(Reassembly, BoundsTheNumberOfHoles) {
  Reassembly r;
  for (uint32_t i = 0; i < Reassembly::kMaxRanges; ++i) EXPECT_TRUE(r.add(10 + i * 10, 15 + i * 10));
  EXPECT_FALSE(r.add(1000, 1001));
  EXPECT_TRUE(r.add(15, 20));  // merging keeps the count
}

TEST(ByteRing, WrapsAndWritesAhead) {
  ByteRing ring(8);
  uint8_t out[8];
  const uint8_t a[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push(a), 6u);
  EXPECT_EQ(ring.pop({out, 4}), 4u);
  const uint8_t later[] = {9, 9};
  ring.write_at(2, later);  // ahead of the end, across the wrap
  const uint8_t now[] = {7, 8};
  ring.write_at(0, now);
  ring.commit(4);
  EXPECT_EQ(ring.size(), 6u);
  EXPECT_EQ(ring.pop(out), 6u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{5, 6, 7, 8, 9, 9}));
}

TEST(ByteRing, DataWrittenAheadSurvivesTheRingRunningEmpty) {
  ByteRing ring(16);
  const uint8_t a[] = {1, 2, 3};
  ring.push(a);
  const uint8_t ahead[] = {7, 7};
  ring.write_at(2, ahead);
  uint8_t out[8];
  EXPECT_EQ(ring.pop(out), 3u);  // empty now
  const uint8_t fill[] = {5, 5};
  ring.write_at(0, fill);
  ring.commit(4);
  EXPECT_EQ(ring.pop(out), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{5, 5, 7, 7}));
}

// Rings of connection size keep their bytes in mapped pages, small ones on the
// heap: both wrap alike and survive being moved (the old owner must not give
// back pages the new one uses).
TEST(ByteRing, HeapAndMappedStorageWrapAndMove) {
  for (const size_t capacity : {size_t(100), size_t(16384), size_t(65536 + 7)}) {
    SCOPED_TRACE(capacity);
    ByteRing ring(capacity);
    std::vector<uint8_t> bytes(capacity);
    for (size_t i = 0; i < capacity; ++i) bytes[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(ring.push(bytes), capacity);
    EXPECT_TRUE(ring.full());
    std::vector<uint8_t> out(capacity);
    ASSERT_EQ(ring.pop({out.data(), capacity / 2}), capacity / 2);
    ASSERT_EQ(ring.push({bytes.data(), capacity / 2}), capacity / 2);  // across the wrap

    ByteRing moved(std::move(ring));
    ByteRing assigned(capacity);
    assigned = std::move(moved);
    ASSERT_EQ(assigned.pop(out), capacity);
    std::vector<uint8_t> expected(bytes.begin() + capacity / 2, bytes.end());
    expected.insert(expected.end(), bytes.begin(), bytes.begin() + capacity / 2);
    EXPECT_EQ(out, expected);
  }
}

// A connection's rings go back to a small cache on their thread, and the next
// connection's rings come from it: written bytes read as zeros again, no
// more than the cache's bound waits, and moved rings give their pages back once.
// (On a thread of its own: the cache is the thread's.)
void released_mappings_come_back_zeroed() {
  constexpr size_t kCapacity = 65536;
  const size_t before = ring_pages::cached_bytes();
  ASSERT_EQ(before, 0u);
  const uint8_t* first_pages = nullptr;
  {
    ByteRing ring(kCapacity);
    std::vector<uint8_t> bytes(kCapacity - 10, 0xab);
    ASSERT_EQ(ring.push(bytes), bytes.size());
    std::vector<uint8_t> out(kCapacity / 2);
    ring.pop(out);
    ring.push(std::vector<uint8_t>(20, 0xcd));  // across the wrap
    first_pages = ring.slices(0, 1).first.data() - (kCapacity / 2);
  }
  EXPECT_EQ(ring_pages::cached_bytes(), before + kCapacity);
  {
    ByteRing reused(kCapacity);
    ASSERT_TRUE(reused.push(std::vector<uint8_t>(1, 1)));
    EXPECT_EQ(reused.slices(0, 1).first.data(), first_pages) << "the same pages again";
    // Every byte reads as zero: commit the rest unwritten and look.
    reused.commit(kCapacity - 1);
    std::vector<uint8_t> all(kCapacity);
    ASSERT_EQ(reused.pop(all), kCapacity);
    EXPECT_EQ(all[0], 1);
    EXPECT_EQ(std::count(all.begin() + 1, all.end(), 0), long(kCapacity - 1));
  }
  // Many rings released at once: the cache keeps at most its bound.
  {
    std::vector<ByteRing> rings;
    for (size_t i = 0; i < 2 * ring_pages::kCachedBytes / kCapacity; ++i) rings.emplace_back(kCapacity);
    ByteRing moved(std::move(rings.back()));
    rings.back() = std::move(moved);
  }
  EXPECT_LE(ring_pages::cached_bytes(), ring_pages::kCachedBytes);
  EXPECT_GE(ring_pages::cached_bytes(), ring_pages::kCachedBytes - kCapacity);
}

TEST(ByteRing, ReleasedMappingsComeBackZeroedWithinTheCachesBound) {
  std::thread(released_mappings_come_back_zeroed).join();
}

}  // namespace
}  // namespace qc::netstack
