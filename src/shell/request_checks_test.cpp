#include "shell/request_checks.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

TEST(RequestChecksTest, OwnHostOnly) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"127.0.0.1:4711", true},
      {"localhost:4711", true},
      {"LocalHost:4711", true},
      {"127.0.0.1:4712", false},
      {"127.0.0.1", false},
      {"evil.example:4711", false},
      {"localhost.evil.example:4711", false},
      {"127.0.0.1:4711.evil.example", false},
      {"[::1]:4711", false},
      {"", false},
  };
  for (auto [host, own] : cases) EXPECT_EQ(IsOwnHost(host, 4711), own) << host;
}

TEST(RequestChecksTest, OwnOriginOnly) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"http://127.0.0.1:4711", true},
      {"http://localhost:4711", true},
      {"https://127.0.0.1:4711", false},
      {"http://127.0.0.1:4712", false},
      {"http://evil.example", false},
      {"null", false},
      {"", false},
  };
  for (auto [origin, own] : cases) EXPECT_EQ(IsOwnOrigin(origin, 4711), own) << origin;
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
