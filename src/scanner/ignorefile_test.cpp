#include "scanner/ignorefile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::scanner {
namespace {

using Patterns = std::vector<std::string>;

// unsupported defaults to zero, so most rows leave it out.
struct IgnoreCase {
  const char* name;
  std::string content;
  Patterns want;
  int unsupported = 0;
};

TEST(ParseIgnoreTest, Lines) {
  // Only one "./" and then one "/" are removed, so "././x" keeps "./x", ".//x" gives "x", and "/",
  // "//" and "./" end empty and yield nothing. A "\r" is dropped only directly before "\n".
  const IgnoreCase cases[] = {
      {"comment after spaces", "  # note\n", {}},
      {"negation ignored and counted", "!keep.txt\n", {}, 1},
      {"dot-slash folder", "./out/\n", {"out", "out/**"}},
      {"lone slash", "/\n", {}},
      {"plain pattern", "*.log\n", {"*.log"}},
      {"hash inside kept", "a#b\n", {"a#b"}},
      {"carriage return dropped", "x\r\ny\r\n", {"x", "y"}},
      {"white space trimmed", "\t y \t\n", {"y"}},
      {"unicode white space trimmed", "\u00a0z\u3000\n", {"z"}},
      {"empty lines skipped", "\n\n  \n", {}},
      {"leading slash removed, folder", "/a/\n", {"a", "a/**"}},
      {"dot-slash then slash", ".//x\n", {"x"}},
      {"only one dot-slash removed", "././x\n", {"./x"}},
      {"double slash is nothing", "//\n", {}},
      {"dot-slash alone is nothing", "./\n", {}},
      {"nested folder", "build/cache/\n", {"build/cache", "build/cache/**"}},
      {"negation after spaces counted", "  !x\n!y\n", {}, 2},
      {"unterminated last line", "a\nb", {"a", "b"}},
      {"single line without line end", "*.log", {"*.log"}},
      {"lone carriage return kept inside", "a\rb\n", {"a\rb"}},
      {"file order kept", "z\n# c\n!n\n./d/\na\n", {"z", "d", "d/**", "a"}, 1},
      {"empty content", "", {}},
  };
  for (const auto& c : cases) {
    IgnorePatterns got = ParseIgnore(c.content);
    EXPECT_EQ(got.patterns, c.want) << c.name;
    EXPECT_EQ(got.unsupported, c.unsupported) << c.name;
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseIgnoreTest, RulesOverTheMatcherLimitsAreCountedNotKept) {
  const std::string pairs9 = Repeat("{a,b}", 9);  // 512 alternatives of 9 characters
  struct LimitCase {
    const char* name;
    std::string line;
    bool too_complex;
  };
  const LimitCase cases[] = {
      {"nine pairs", pairs9, false},
      {"ten pairs", Repeat("{a,b}", 10), true},
      {"1024 alternatives", Repeat("{a,}", 10), false},
      {"2048 alternatives", Repeat("{a,}", 11), true},
      {"64 nested braces", std::string(64, '{') + "a" + std::string(64, '}'), false},
      {"65 nested braces", std::string(65, '{') + "a" + std::string(65, '}'), true},
      {"pairs with a few more characters", pairs9 + std::string(6, '?'), false},
      {"pairs with too many characters", pairs9 + std::string(8, '?'), true},
      // The folder form also yields name/**, which is longer per alternative.
      {"folder whose /** form fits", pairs9 + std::string(4, '?') + "/", false},
      {"folder whose /** form is over", pairs9 + std::string(6, '?') + "/", true},
      {"leading slash and dot removed first", "./" + Repeat("{a,b}", 10), true},
      {"malformed is not too complex", "{a,b", false},
      {"no braces at any length", std::string(20000, '*') + "x", false},
  };
  for (const auto& c : cases) {
    IgnorePatterns got = ParseIgnore("keep\n" + c.line + "\r\n");
    ASSERT_FALSE(got.patterns.empty()) << c.name;
    EXPECT_EQ(got.patterns.front(), "keep") << c.name;
    if (c.too_complex) {
      EXPECT_EQ(got.patterns.size(), 1u) << c.name;
      EXPECT_EQ(got.unsupported, 1) << c.name;
      EXPECT_EQ(got.too_complex_lines, std::vector<int>{2}) << c.name;
    } else {
      EXPECT_GT(got.patterns.size(), 1u) << c.name;
      EXPECT_EQ(got.unsupported, 0) << c.name;
      EXPECT_TRUE(got.too_complex_lines.empty()) << c.name;
    }
  }
}

// The lines are 1 "a", 2 over, 3 "!x", 4 comment, 5 empty, 6 over plus "/", 7 "b". Comments and
// blank lines still count toward numbering, and the negation adds the third unsupported.
TEST(ParseIgnoreTest, TooComplexLinesAreNumberedAmongAllLines) {
  const std::string over = Repeat("{a,b}", 10);
  IgnorePatterns got = ParseIgnore("a\n" + over + "\n!x\n# c\n\n" + over + "/\nb");
  EXPECT_EQ(got.patterns, (Patterns{"a", "b"}));
  EXPECT_EQ(got.unsupported, 3);
  EXPECT_EQ(got.too_complex_lines, (std::vector<int>{2, 6}));
}

TEST(ParseIgnoreTest, OnlyTheFirst64KiBCount) {
  // A line cut off by the limit is parsed as far as it was read.
  std::string cut = "a.txt\n" + std::string(kMaxIgnoreFileBytes - 6, 'x') + "TAIL\nb.txt\n";
  IgnorePatterns got = ParseIgnore(cut);
  ASSERT_EQ(got.patterns.size(), 2u);
  EXPECT_EQ(got.patterns[0], "a.txt");
  EXPECT_EQ(got.patterns[1], std::string(kMaxIgnoreFileBytes - 6, 'x'));

  // No line end in the whole window: nothing.
  EXPECT_TRUE(ParseIgnore(std::string(kMaxIgnoreFileBytes, 'y')).patterns.empty());
  EXPECT_TRUE(ParseIgnore(std::string(70000, 'y')).patterns.empty());
  // The window is all z's and the newline lies just past it. With no line end inside the window
  // nothing is parsed, not even "q".
  EXPECT_TRUE(ParseIgnore(std::string(kMaxIgnoreFileBytes, 'z') + "\nq\n").patterns.empty());

  // Just under the window an unterminated line is a whole line.
  IgnorePatterns under = ParseIgnore(std::string(kMaxIgnoreFileBytes - 1, 'w'));
  ASSERT_EQ(under.patterns.size(), 1u);
  EXPECT_EQ(under.patterns[0].size(), kMaxIgnoreFileBytes - 1);

  // A line end as the very last byte of the window.
  IgnorePatterns last = ParseIgnore(std::string(kMaxIgnoreFileBytes - 1, 'v') + "\nrest");
  ASSERT_EQ(last.patterns.size(), 1u);
  EXPECT_EQ(last.patterns[0].size(), kMaxIgnoreFileBytes - 1);
}

}  // namespace
}  // namespace tarvel::scanner
