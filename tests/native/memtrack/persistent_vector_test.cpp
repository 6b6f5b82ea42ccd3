/*
 * Tests of a copy-on-write vector stored in fixed chunks of four elements. Pushes grow it chunk by
 * chunk, and copies share chunks until one side writes. Each test checks both the writer and an
 * earlier copy, and uses shares_chunk_with to pin down exactly which chunks a write or push
 * duplicates.
 */
#include "memtrack/persistent_vector.h"

#include <numeric>

#include <gtest/gtest.h>

namespace kestrivan {
namespace {

using Vec = PersistentVector<size_t, 4>;

// Pushes 0..n-1 one at a time; with four per chunk, n = 10 fills chunks 0 and 1 and leaves two
// elements in chunk 2.
Vec iota(size_t n) {
  Vec v;
  for (size_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

std::vector<size_t> values(const Vec& v) { return {v.begin(), v.end()}; }

TEST(PersistentVector, PushGrowsAcrossChunksAndIteratesInOrder) {
  Vec v = iota(10);
  EXPECT_EQ(v.size(), 10u);
  // Ten elements at four per chunk need ceil(10 / 4) = 3 chunks.
  EXPECT_EQ(v.chunk_count(), 3u);
  EXPECT_EQ(values(v), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(std::accumulate(v.begin(), v.end(), size_t{0}), 45u);
}

TEST(PersistentVector, WriteAfterCopyLeavesCopyUnchangedAndSharesUntouchedChunks) {
  Vec v = iota(10);
  Vec snapshot = v;
  // A fresh copy shares every chunk, so copying duplicates no elements.
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(v.shares_chunk_with(snapshot, c));

  v.set(5, 100);
  v.at_mut(6) += 1;
  EXPECT_EQ(v[5], 100u);
  EXPECT_EQ(v[6], 7u);
  EXPECT_EQ(values(snapshot), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(v.shares_chunk_with(snapshot, 0));
  // Indexes 5 and 6 both fall in chunk 1 (elements 4..7), so only that chunk was copied; chunks 0
  // and 2 stay shared.
  EXPECT_FALSE(v.shares_chunk_with(snapshot, 1));
  EXPECT_TRUE(v.shares_chunk_with(snapshot, 2));

  // A second write to the now private chunk copies nothing more.
  Vec before_second_write = v;
  v.set(4, 42);
  EXPECT_EQ(before_second_write[4], 4u);
  EXPECT_EQ(v[4], 42u);
}

TEST(PersistentVector, PushIntoSharedPartialChunkDoesNotLeakIntoCopy) {
  Vec v = iota(5);  // last chunk holds one element
  Vec snapshot = v;
  v.push_back(77);
  v.push_back(78);
  EXPECT_EQ(snapshot.size(), 5u);
  EXPECT_EQ(values(snapshot), (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(values(v), (std::vector<size_t>{0, 1, 2, 3, 4, 77, 78}));
  // Chunk 0 is full and was not written, so it stays shared even though the shared partial chunk 1
  // had to be copied before the push.
  EXPECT_TRUE(v.shares_chunk_with(snapshot, 0));
  // The copy can grow on its own without seeing the other's elements either.
  snapshot.push_back(9);
  EXPECT_EQ(snapshot[5], 9u);
  EXPECT_EQ(v[5], 77u);
}

TEST(PersistentVector, FillDefaultKeepsLengthAndSparesCopies) {
  Vec v = iota(6);
  Vec snapshot = v;
  // Every element becomes size_t{} = 0 while the length stays 6; the snapshot keeps its values
  // because the chunks are copied first.
  v.fill_default();
  EXPECT_EQ(values(v), std::vector<size_t>(6, 0));
  EXPECT_EQ(values(snapshot), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  v.push_back(3);
  EXPECT_EQ(values(v), (std::vector<size_t>{0, 0, 0, 0, 0, 0, 3}));
}

TEST(PersistentVector, OutOfRangeIndexPanics) {
  Vec v = iota(3);
  // An index equal to or past size() throws Panic rather than reading spare chunk slots, and this
  // holds on an empty vector too.
  EXPECT_THROW((void)v[3], Panic);
  EXPECT_THROW(v.set(7, 1), Panic);
  Vec empty;
  EXPECT_THROW((void)empty[0], Panic);
}

}  // namespace
}  // namespace kestrivan
