#include "shell/sessions.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarvel::shell {
namespace {

TEST(SessionsTest, LaunchTokenIsLongRandomHex) {
  auto a = Sessions::Create();
  auto b = Sessions::Create();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match((*a)->LaunchToken(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE((*a)->LaunchToken(), (*b)->LaunchToken());
  EXPECT_TRUE((*a)->IsLaunchToken((*a)->LaunchToken()));
  EXPECT_FALSE((*a)->IsLaunchToken((*b)->LaunchToken()));
  EXPECT_FALSE((*a)->IsLaunchToken((*a)->LaunchToken().substr(1)));
  EXPECT_FALSE((*a)->IsLaunchToken(""));
}

TEST(SessionsTest, EachOpenGivesAFreshValidValue) {
  auto s = Sessions::Create();
  ASSERT_TRUE(s.has_value());
  auto first = (*s)->Open();
  auto second = (*s)->Open();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE((*s)->IsOpen(*first));
  EXPECT_TRUE((*s)->IsOpen(*second));
  EXPECT_FALSE((*s)->IsOpen((*s)->LaunchToken()));
  EXPECT_FALSE((*s)->IsOpen(""));
}

TEST(SessionsTest, OnlyTheNewest32StayOpen) {
  auto s = Sessions::Create();
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> values;
  for (int i = 0; i < 33; ++i) {
    auto v = (*s)->Open();
    ASSERT_TRUE(v.has_value());
    values.push_back(*v);
  }
  EXPECT_FALSE((*s)->IsOpen(values[0]));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE((*s)->IsOpen(values[i])) << i;
}

}  // namespace
}  // namespace tarvel::shell
