#include "shell/request_checks.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

TEST(RequestChecksTest, OwnHostOnly) {
  EXPECT_TRUE(IsOwnHost("127.0.0.1:4711", 4711));
  EXPECT_TRUE(IsOwnHost("localhost:4711", 4711));
  EXPECT_TRUE(IsOwnHost("LocalHost:4711", 4711));
  EXPECT_FALSE(IsOwnHost("127.0.0.1:4712", 4711));
  EXPECT_FALSE(IsOwnHost("127.0.0.1", 4711));
  EXPECT_FALSE(IsOwnHost("evil.example:4711", 4711));
  EXPECT_FALSE(IsOwnHost("localhost.evil.example:4711", 4711));
  EXPECT_FALSE(IsOwnHost("127.0.0.1:4711.evil.example", 4711));
  EXPECT_FALSE(IsOwnHost("[::1]:4711", 4711));
  EXPECT_FALSE(IsOwnHost("", 4711));
}

TEST(RequestChecksTest, OwnOriginOnly) {
  EXPECT_TRUE(IsOwnOrigin("http://127.0.0.1:4711", 4711));
  EXPECT_TRUE(IsOwnOrigin("http://localhost:4711", 4711));
  EXPECT_FALSE(IsOwnOrigin("https://127.0.0.1:4711", 4711));
  EXPECT_FALSE(IsOwnOrigin("http://127.0.0.1:4712", 4711));
  EXPECT_FALSE(IsOwnOrigin("http://evil.example", 4711));
  EXPECT_FALSE(IsOwnOrigin("null", 4711));
  EXPECT_FALSE(IsOwnOrigin("", 4711));
}

TEST(RequestChecksTest, CookieValuesByName) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(CookieValues("tarvel_session=abc", "tarvel_session"), V{"abc"});
  EXPECT_EQ(CookieValues("a=1; tarvel_session=abc;b=2", "tarvel_session"), V{"abc"});
  EXPECT_EQ(CookieValues("tarvel_session=x; tarvel_session=y", "tarvel_session"), (V{"x", "y"}));
  EXPECT_EQ(CookieValues("xtarvel_session=abc; tarvel_session_old=d", "tarvel_session"), V{});
  EXPECT_EQ(CookieValues("tarvel_session", "tarvel_session"), V{});
  EXPECT_EQ(CookieValues("", "tarvel_session"), V{});
  EXPECT_EQ(CookieValues("tarvel_session=", "tarvel_session"), V{""});
}

TEST(RequestChecksTest, JsonContentType) {
  EXPECT_TRUE(IsJsonContentType("application/json"));
  EXPECT_TRUE(IsJsonContentType("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(IsJsonContentType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(IsJsonContentType("text/plain"));
  EXPECT_FALSE(IsJsonContentType("application/jsonx"));
  EXPECT_FALSE(IsJsonContentType(""));
}

}  // namespace
}  // namespace tarvel::shell
