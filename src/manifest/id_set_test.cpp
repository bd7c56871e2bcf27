/*
 * Checks IdSet against edge ids and against std::set on a reproducible random sequence.
 */
#include "manifest/id_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarvel::manifest {
namespace {

TEST(IdSetTest, HoldsExactlyTheIdsInserted) {
  // Word and page edges, ids far apart, and ids that cannot be rowids.
  struct Case {
    int64_t id;
    bool stored;
  };
  // 63 and 64 straddle a word, 32767 and 32768 a page; 1,000,000,007 lands in page 30,517.
  const std::vector<Case> cases = {{1, true},
                                   {63, true},
                                   {64, true},
                                   {32767, true},
                                   {32768, true},
                                   {32769, true},
                                   {1'000'000'007, true},
                                   {0, false},
                                   {-1, false},
                                   {INT64_MIN, false}};
  IdSet set;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(set.Contains(c.id));
    EXPECT_EQ(set.Insert(c.id), c.stored);
    EXPECT_EQ(set.Contains(c.id), c.stored);
    EXPECT_FALSE(set.Insert(c.id));  // a second time adds nothing
  }
  // Seven of the ten cases are storable ids.
  EXPECT_EQ(set.size(), 7u);
  for (int64_t neighbour : {2, 62, 65, 32766, 32770, 1'000'000'006, 1'000'000'008}) {
    EXPECT_FALSE(set.Contains(neighbour)) << neighbour;
  }
}

TEST(IdSetTest, AgreesWithAnOrderedSet) {
  // Fixed seed, so every run draws the same ids.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> dense(1, 200'000);
  IdSet set;
  std::set<int64_t> want;
  for (int i = 0; i < 100'000; ++i) {
    const int64_t id = dense(rng);
    // Draws repeat, so Insert must return false exactly when std::set already had the id.
    EXPECT_EQ(set.Insert(id), want.insert(id).second);
  }
  EXPECT_EQ(set.size(), want.size());
  // 0 and 200,001 lie just outside the drawn range and must be absent.
  for (int64_t id = 0; id <= 200'001; ++id) {
    ASSERT_EQ(set.Contains(id), want.count(id) == 1) << id;
  }
}

}  // namespace
}  // namespace tarvel::manifest
