#include "plugins/veduveze/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace veduveze {
namespace {

using Block = BlockCache::Block;

// The cache never touches the memory it keeps: stand-in addresses do.
double* P(int i) { return reinterpret_cast<double*>(uintptr_t{4096} * static_cast<uintptr_t>(i)); }

// Keeps the block and returns the addresses pushed out.
std::vector<double*> Keep(BlockCache& c, int i, size_t len) {
  Block out[BlockCache::kMaxSlots + 1];
  int n = c.keep(P(i), len, out);
  std::vector<double*> gone;
  for (int k = 0; k < n; k++) gone.push_back(out[k].p);
  return gone;
}

double* Take(BlockCache& c, size_t len) { return c.take(len, len).p; }

TEST(BlockCache, HandsOutTheNewestBlockOfTheExactLength) {
  BlockCache c(4, 1000);
  EXPECT_TRUE(Keep(c, 1, 100).empty());
  EXPECT_TRUE(Keep(c, 2, 200).empty());
  EXPECT_TRUE(Keep(c, 3, 100).empty());
  EXPECT_EQ(Take(c, 150), nullptr);
  EXPECT_EQ(Take(c, 100), P(3));
  EXPECT_EQ(Take(c, 100), P(1));
  EXPECT_EQ(Take(c, 100), nullptr);
  EXPECT_EQ(c.bytes(), 200u);
  EXPECT_EQ(Take(c, 200), P(2));
  EXPECT_EQ(c.bytes(), 0u);
}

// Past either bound the oldest blocks go, as many as it takes; a block
// longer than the whole bound is never kept.
TEST(BlockCache, PastTheBoundTheOldestGo) {
  BlockCache c(3, 1000);
  EXPECT_TRUE(Keep(c, 1, 100).empty());
  EXPECT_TRUE(Keep(c, 2, 100).empty());
  EXPECT_TRUE(Keep(c, 3, 400).empty());
  EXPECT_EQ(Keep(c, 4, 100), std::vector<double*>({P(1)}));  // the slots
  EXPECT_EQ(Keep(c, 5, 600), std::vector<double*>({P(2), P(3)}));  // the bytes
  EXPECT_EQ(c.bytes(), 700u);
  EXPECT_EQ(Keep(c, 6, 1001), std::vector<double*>({P(6)}));
  EXPECT_EQ(c.bytes(), 700u);
  EXPECT_EQ(Take(c, 100), P(4));
  EXPECT_EQ(Take(c, 600), P(5));
  EXPECT_EQ(Take(c, 400), nullptr);
}

// The shortest block in range, the newest among equals.
TEST(BlockCache, HandsOutTheClosestFit) {
  BlockCache c(8, 10000);
  for (auto [i, len] : {std::pair{1, 300}, {2, 120}, {3, 150}, {4, 120}, {5, 90}}) Keep(c, i, static_cast<size_t>(len));
  EXPECT_EQ(c.take(100, 200).p, P(4));
  EXPECT_EQ(c.take(100, 200).p, P(2));
  BlockCache::Block b = c.take(100, 200);
  EXPECT_EQ(b.p, P(3));
  EXPECT_EQ(b.len, 150u);
  EXPECT_EQ(c.take(100, 200).p, nullptr);
  EXPECT_EQ(c.take(80, 1000).p, P(5));
}

TEST(BlockCache, DrainGivesBackEveryBlock) {
  BlockCache c(8, 1000);
  for (int i = 1; i <= 5; i++) Keep(c, i, 100);
  Block out[BlockCache::kMaxSlots];
  ASSERT_EQ(c.drain(out), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(out[i].p, P(i + 1));
  EXPECT_EQ(c.bytes(), 0u);
  EXPECT_EQ(Take(c, 100), nullptr);
}

}  // namespace
}  // namespace veduveze
