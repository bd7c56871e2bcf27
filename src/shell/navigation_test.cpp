#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

constexpr char kOrigin[] = "http://127.0.0.1:4312";

TEST(NavigationTest, PagesOfTheBridgeStayInTheWindow) {
  for (const char* uri : {"http://127.0.0.1:4312", "http://127.0.0.1:4312/",
                          "http://127.0.0.1:4312/?token=abc", "http://127.0.0.1:4312/#/mappings",
                          "http://127.0.0.1:4312?x=1", "http://127.0.0.1:4312/assets/app.js"}) {
    EXPECT_TRUE(IsAppAddress(uri, kOrigin)) << uri;
  }
}

TEST(NavigationTest, LookalikesAndOtherOriginsLeaveTheWindow) {
  for (const char* uri : {"http://127.0.0.1:43120/", "http://127.0.0.1:4312.evil.example/",
                          "http://127.0.0.1:4312@evil.example/", "https://127.0.0.1:4312/",
                          "http://localhost:4312/", "http://127.0.0.1:4313/", "http://127.0.0.1/",
                          "https://tarvel.example/docs", "about:blank", "", "file:///etc/passwd"}) {
    EXPECT_FALSE(IsAppAddress(uri, kOrigin)) << uri;
  }
  EXPECT_FALSE(IsAppAddress("http://127.0.0.1:4312/", ""));
}

TEST(NavigationTest, OnlyWebAndMailAddressesGoToTheBrowser) {
  for (const char* uri : {"https://tarvel.example/docs", "http://example.com",
                          "HTTPS://Example.com/x", "mailto:support@tarvel.example"}) {
    EXPECT_TRUE(OpensInBrowser(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi",
                          "ftp://example.com/", "tarvel://open", "http:", "http://", "https:x",
                          "mailto:", "about:blank", "no scheme at all", ""}) {
    EXPECT_FALSE(OpensInBrowser(uri)) << uri;
  }
}

}  // namespace
}  // namespace tarvel::shell
