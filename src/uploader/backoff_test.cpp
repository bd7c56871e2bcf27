/*
 * Checks the backoff ladder, its clamping and the jitter range. Fake sources return the lowest or
 * the highest allowed draw, a seeded generator checks the spread, and the process source checks
 * the range.
 */
#include "uploader/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tarvel::uploader {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Always draws the same end of the range and remembers what was asked.
class EdgeJitter : public JitterSource {
 public:
  explicit EdgeJitter(bool high) : high_(high) {}
  // Records n so tests can check the range asked for; high returns n - 1, the top of [0, n).
  int64_t Below(int64_t n) override {
    asked.push_back(n);
    return high_ ? n - 1 : 0;
  }
  std::vector<int64_t> asked;

 private:
  bool high_;
};

struct Row {
  int attempt;
  base::Duration base;
};
// Covers attempts below 1, each ladder step, the first clamped attempt and values far past it.
const Row kTable[] = {
    {-3, seconds(60)}, {0, seconds(60)}, {1, seconds(60)},     {2, minutes(5)},
    {3, minutes(15)},  {4, hours(1)},    {5, hours(4)},        {6, hours(12)},
    {7, hours(12)},    {100, hours(12)}, {1 << 30, hours(12)},
};

TEST(JitteredBackoffTest, LowestDrawGivesTheBaseDelay) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.attempt);
    EdgeJitter low(false);
    EXPECT_EQ(jitteredBackoff(row.attempt, low), row.base);
    ASSERT_EQ(low.asked.size(), 1u);
    EXPECT_EQ(low.asked[0], (row.base / 4).count());  // jitter range is [0, base/4)
  }
}

TEST(JitteredBackoffTest, HighestDrawStaysBelowFiveQuartersOfTheBase) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.attempt);
    EdgeJitter high(true);
    // For attempt 1 this is 60 s + 15 s minus one Duration tick.
    EXPECT_EQ(jitteredBackoff(row.attempt, high), row.base + row.base / 4 - base::Duration(1));
  }
}

TEST(JitteredBackoffTest, SeededDrawsStayInRangeAndSpreadOut) {
  SeededJitter rng(42);
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.attempt);
    // lowest starts at twice the base, above any possible result, so the first draw always
    // replaces it.
    base::Duration lowest = row.base * 2, highest{0};
    for (int i = 0; i < 2000; ++i) {
      base::Duration d = jitteredBackoff(row.attempt, rng);
      ASSERT_GE(d, row.base);
      ASSERT_LT(d, row.base + row.base / 4);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    // Uniform over a quarter of the base: 2000 draws cover most of it.
    EXPECT_LT(lowest - row.base, row.base / 40);
    // base/40 is a tenth of the jitter range, so both extremes must land in its outer tenths.
    EXPECT_GT(highest - row.base, row.base / 4 - row.base / 40);
  }
}

TEST(JitteredBackoffTest, ProcessSourceStaysInRange) {
  for (int i = 0; i < 100; ++i) {
    // Uses the default ProcessJitter(); attempt 1 gives 60 s plus under 15 s.
    base::Duration d = jitteredBackoff(1);
    ASSERT_GE(d, seconds(60));
    ASSERT_LT(d, seconds(75));
  }
}

TEST(SeededJitterTest, SameSeedSameSequence) {
  SeededJitter a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Below(1'000'000), b.Below(1'000'000));
  // Non-positive bounds return 0 before the generator is touched.
  EXPECT_EQ(a.Below(0), 0);
  EXPECT_EQ(a.Below(-5), 0);
}

}  // namespace
}  // namespace tarvel::uploader
