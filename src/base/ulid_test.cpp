/*
 * Tests the text form and time prefix of generated ids, that one generator's ids strictly increase
 * within a millisecond, into the next one and after the clock steps back, and that NewUlid yields
 * distinct ids across threads.
 */
#include "base/ulid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(UlidTest, FormatAndTimePart) {
  UlidGenerator gen;
  // 2024-05-01T08:30:00Z = 1714552200000 ms = 0x018F33465B40.
  std::string id = gen.Next(TimePoint(1714552200000ms));
  ASSERT_EQ(id.size(), 26u);
  EXPECT_TRUE(IsUlid(id));
  EXPECT_EQ(id.substr(0, 10), "01HWSMCPT0");
  EXPECT_FALSE(IsUlid("01HWSMCPT0ABCDEFGHJKMNPQRI"));  // I is not Crockford
  // The first character carries only the top 3 of the 48 time bits, so a value of 8 or more cannot
  // appear there.
  EXPECT_FALSE(IsUlid("81HWSMCPT0ABCDEFGHJKMNPQRS"));  // time overflows 48 bits
}

TEST(UlidTest, MonotonicWithinOneMillisecondAndAcrossThreads) {
  UlidGenerator gen;
  TimePoint t(1714552200000ms);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(gen.Next(t));
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids[i].substr(0, 10), ids[0].substr(0, 10));
  }
  EXPECT_LT(ids.back(), gen.Next(t + 1ms));
  // A clock that steps back does not break the order.
  EXPECT_LT(ids.back(), gen.Next(t - 5s));

  std::set<std::string> unique;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = NewUlid();
        std::lock_guard lock(mu);
        unique.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 500 calls each; any duplicate would leave the set below 2000.
  EXPECT_EQ(unique.size(), 2000u);
}

}  // namespace
}  // namespace tarvel::base
