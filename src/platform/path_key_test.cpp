#include "platform/path_key.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::platform {
namespace {

// Every pair names two different files on this platform, so no two keys of
// a pair may be equal, and each key is the path byte for byte.
TEST(PathKeyTest, DistinctNamesStayDistinct) {
  struct Pair {
    std::string a, b;
  };
  const Pair pairs[] = {
      {"Makefile", "makefile"},
      {"Report.PDF", "report.pdf"},
      {"include/xt_MARK.h", "include/xt_mark.h"},
      {"caf\xc3\xa9.txt", "cafe\xcc\x81.txt"},   // NFC and NFD spellings
      {"Docs/a.txt", "docs/a.txt"},              // folders differ only in case
      {"\xc3\x84rger.txt", "\xc3\xa4rger.txt"},  // non-ASCII upper and lower case
      {"bad\xff"
       "name",
       "bad\xfe"
       "name"},  // bytes that are not UTF-8
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(PathKey(p.a), p.a);
    EXPECT_EQ(PathKey(p.b), p.b);
    EXPECT_NE(PathKey(p.a), PathKey(p.b)) << p.a << " / " << p.b;
  }
}

}  // namespace
}  // namespace tarvel::platform
