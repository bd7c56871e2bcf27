/*
 * Table tests for version parsing and comparison. They cover numeric ordering, the sign and
 * leading-zero forms that are accepted, every refused shape with its exact message, and which
 * operand's error CompareVersions reports.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace tarvel::updater {
namespace {

TEST(VersionTest, ComparesNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.2.9", "1.2.10", -1},
      {"01.2.3", "1.2.3", 0},
      {"0.1.2", "0.1.2", 0},
      {"2.0.0", "1.99.99", 1},
      {"1.3.0", "1.2.99", 1},
      {"+1.2.3", "1.2.3", 0},
      {"-0.0.1", "0.0.0", 1},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
  };
  // "-0.0.1" ranks above 0.0.0 because from_chars reads "-0" as zero, which the non-negative check
  // lets through, so it compares as 0.0.1.
  for (const Case& c : cases) {
    base::Result<int> got = CompareVersions(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << c.a << " vs " << c.b << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

TEST(VersionTest, RefusesAnythingButThreeNonNegativeIntegers) {
  // Overflow, '-' after '+', hex, whitespace and empty fields all fail in the per-field parse;
  // wrong dot counts fail before it.
  for (const char* text :
       {"v1.2.3", "1.2", "1.2.3.4", "1.2.3-beta", "1..3", "1.-2.3", "", "1.2.", ".1.2",
        "1.2.3+build", " 1.2.3", "1.2.x", "1.2.9223372036854775808", "1.2.+-3", "1.2.0x1"}) {
    base::Result<Version> got = parseVersion(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "\"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
  }
}

TEST(VersionTest, CompareReturnsTheFirstParseError) {
  // Both operands are bad, but the left one is parsed first, so its error is the one returned.
  base::Result<int> got = CompareVersions("1.2", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "\"1.2\" is not MAJOR.MINOR.PATCH");
  got = CompareVersions("1.2.3", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "\"x\" is not MAJOR.MINOR.PATCH");
}

}  // namespace
}  // namespace tarvel::updater
