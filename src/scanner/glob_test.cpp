/*
 * Checks Glob on tables of pattern, subject and expected result for "*", "?", classes, braces and
 * "**" elements, and on malformed patterns and the brace-expansion caps. It then compares Glob
 * with the slow element-wise matcher in namespace ref on seeded random patterns and subjects. The
 * last tests cover matcher, which normalises its patterns and the names given to it and tries
 * every Glob on a base name and on a relative path, including one matcher shared by four threads.
 * Table rows use EXPECT, so one failing row does not hide the rows after it.
 */
#include "scanner/glob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scanner/matcher.h"

namespace tarvel::scanner {
namespace {

struct GlobCase {
  std::string pattern;
  std::string subject;
  bool want;
};

// Builds a fresh Glob for each row and prints the pattern and subject with any failure, so every
// failing row of a table is reported.
void ExpectTable(const std::vector<GlobCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Glob(c.pattern).Match(c.subject), c.want)
        << "pattern \"" << c.pattern << "\" subject \"" << c.subject << "\"";
  }
}

TEST(GlobTest, Star) {
  ExpectTable({
      {"*", "abc", true},
      {"*", "", true},
      {"*", ".hidden", true},  // leading dots are not special
      {"*", "a/b", false},
      {"*.tmp", "a.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "a.tmp.x", false},
      {"*.tmp", "d/a.tmp", false},
      {"a*", "a/b", false},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "acb", false},
      {"*a*", "bab", true},
      {"~$*", "~$doc.docx", true},
      {"a*/b", "ax/b", true},
      {"a*/b", "a/x/b", false},
  });
}

// "?" takes exactly one character: a whole UTF-8 sequence (two bytes for U+00E9) or a single
// invalid byte. It never takes a separator or nothing at all.
TEST(GlobTest, QuestionMark) {
  ExpectTable({
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "\u00e9", true},  // one character, two bytes
      {"??", "\u00e9", false},
      {"?", "\xff", true},  // a stray byte is one character
  });
}

// Both "^" and "!" negate a class. A "]" right after the opening bracket is a member, and a
// trailing "-" is literal. A reversed range matches nothing, and even a negated class never takes
// "/". Multi-byte characters count as single characters in ranges.
TEST(GlobTest, Classes) {
  ExpectTable({
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[a-z]", "m", true},
      {"[a-c]x", "dx", false},
      {"[^abc]", "d", true},
      {"[^abc]", "a", false},
      {"[!abc]", "d", true},
      {"[!abc]", "b", false},
      {"[^a]", "/", false},  // a class never matches a separator
      {"a[/]b", "a/b", false},
      {"[]a]", "]", true},  // "]" first is a member
      {"[]a]", "a", true},
      {"[a-]", "-", true},
      {"[\u00e0-\u00ff]", "\u00e9", true},
      {"[^x]", "\u00e9", true},
      {"[z-a]", "m", false},  // a reversed range is empty
      {"file[0-9].txt", "file7.txt", true},
      {"[*?{]", "{", true},  // no special meaning inside a class
  });
}

// Alternatives may be empty, nested, hold "/" or hold classes. Only a comma outside a class
// separates alternatives. A stray "," "}" or "]" outside a group is a literal character.
TEST(GlobTest, Braces) {
  ExpectTable({
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"{a,b}", "ab", false},
      {"*.{jpg,png}", "x.png", true},
      {"*.{jpg,png}", "x.gif", false},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"{a/b,c}", "a/b", true},
      {"x{,y}", "x", true},
      {"x{,y}", "xy", true},
      {"{[ab],c*}", "b", true},
      {"{[ab],c*}", "cat", true},
      {"{[,],x}", ",", true},  // the comma belongs to the class
      {"{build,dist}/**", "dist/x/y", true},
      {"{build,dist}/**", "src/x", false},
      {"a,b", "a,b", true},  // outside braces "," and "}" are plain
      {"a}", "a}", true},
      {"a]", "a]", true},
  });
}

TEST(GlobTest, DoubleStarAsWholeElement) {
  ExpectTable({
      {"**/x", "x", true},
      {"**/x", "a/x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"**/x", "a/xb", false},
      {"build/**", "build", true},
      {"build/**", "build/a", true},
      {"build/**", "build/a/b", true},
      {"build/**", "buildx", false},
      {"build/**", "x/build", false},
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"**/x/**", "x", true},
      {"**/x/**", "a/x/b/c", true},
      {"**/x/**", "a/y/b", false},
      {"**/**/x", "a/x", true},
      {"a/**/**", "a/b/c", true},
      {"**/*.md", "docs/sub/readme.md", true},
      {"{**/,}x", "a/b/x", true},   // a whole element once the braces are expanded
      {"*{*,}*/x", "a/b/x", true},  // "**" again after expansion
  });
}

// Two stars sharing an element with other characters act as one "*" and stay inside the element.
// "***" is not a whole "**" element, so it cannot match "a/b".
TEST(GlobTest, DoubleStarInsideElementIsStar) {
  ExpectTable({
      {"a**", "abc", true},
      {"a**", "a/b", false},
      {"**.tmp", "a.tmp", true},
      {"**.tmp", "d/a.tmp", false},
      {"x/**y", "x/ay", true},
      {"x/**y", "x/a/y", false},
      {"***", "a/b", false},
  });
}

// A match is anchored at both ends of the subject, so a pattern matching only a prefix or suffix
// fails.
TEST(GlobTest, WholeSubjectMustMatch) {
  ExpectTable({
      {"a", "ab", false},
      {"b", "ab", false},
      {"a/b", "a/b/c", false},
      {"a/b", "x/a/b", false},
  });
}

TEST(GlobTest, LiteralPatternMatchesOnlyItsPathAndWhatIsBelowIt) {
  struct Case {
    std::string path;
    std::vector<std::string> others;  // must not match
  };
  // Each path uses "*", "?", classes, braces or a stray "]" and "[" that would match the listed
  // others if left unescaped.
  const std::vector<Case> cases = {
      {"plain/dir", {"plain", "plain/dirs", "x/plain/dir"}},
      {"a*b", {"ab", "aXb", "a/b"}},
      {"q?", {"qq", "q"}},
      {"x[1]", {"x1", "x[2]"}},
      {"{a,b}/c", {"a/c", "b/c"}},
      {"]odd[", {"o", "]odd"}},
      {".local/share/agent {v2}", {".local/share/agent v2"}},
  };
  for (const Case& c : cases) {
    const std::string pattern = LiteralPattern(c.path);
    Glob g(pattern);
    ASSERT_TRUE(g.valid()) << pattern;
    EXPECT_TRUE(g.Match(c.path)) << pattern;
    for (const std::string& other : c.others)
      EXPECT_FALSE(g.Match(other)) << pattern << " vs " << other;
    Glob below(pattern + "/**");
    EXPECT_TRUE(below.Match(c.path)) << pattern;
    EXPECT_TRUE(below.Match(c.path + "/agent.db")) << pattern;
  }
}

// An unclosed class or brace group makes the pattern invalid, but not too complex. This includes
// "[]" and "[!]", where the "]" is a member and the class never closes. An invalid Glob matches
// nothing, not even its own text.
TEST(GlobTest, MalformedPatternsMatchNothing) {
  const std::vector<std::string> malformed = {"[abc", "{a,b", "a{b[c}]", "[",         "{",
                                              "[]",   "[!]",  "x{a,{b}", "*.{jpg,png"};
  const std::vector<std::string> subjects = {"", "a", "abc", "[abc", "{a,b", "x", "b", "[]"};
  for (const auto& p : malformed) {
    Glob g(p);
    EXPECT_FALSE(g.valid()) << p;
    EXPECT_FALSE(g.too_complex()) << p;
    for (const auto& s : subjects) EXPECT_FALSE(g.Match(s)) << p << " vs " << s;
  }
  // A "]" or "}" with no opener is literal, so this pattern is valid.
  EXPECT_TRUE(Glob("a]b}").valid());
}

TEST(GlobTest, BraceExpansionIsCapped) {
  std::string optional_a;
  // Ten "{a,}" groups give 2^10 = 1024 alternatives, which is still accepted.
  for (int i = 0; i < 10; ++i) optional_a += "{a,}";  // 1024 alternatives
  Glob at_count_cap(optional_a);
  EXPECT_TRUE(at_count_cap.valid());
  EXPECT_FALSE(at_count_cap.too_complex());
  // Seven of the ten groups choose "a", so seven a's match. Eleven a's would need eleven groups
  // and fail.
  EXPECT_TRUE(at_count_cap.Match("aaaaaaa"));
  EXPECT_FALSE(at_count_cap.Match("aaaaaaaaaaa"));
  // An eleventh group doubles the count to 2048. The Glob is then both invalid and too complex,
  // and it matches nothing, even subjects its alternatives would cover.
  Glob over_count_cap(optional_a + "{a,}");  // 2048
  EXPECT_FALSE(over_count_cap.valid());
  EXPECT_TRUE(over_count_cap.too_complex());
  EXPECT_FALSE(over_count_cap.Match("aaaa"));

  // Nine "{a,b}" groups give 2^9 = 512 alternatives, each 9 characters long.
  std::string pairs;  // 512 alternatives of 9 characters
  for (int i = 0; i < 9; ++i) pairs += "{a,b}";
  // Six "?" make each alternative 15 characters, 512 x 15 = 7680 in all, which fits.
  Glob within_size_cap(pairs + std::string(6, '?'));  // 512 x 15 characters
  EXPECT_TRUE(within_size_cap.valid());
  EXPECT_FALSE(within_size_cap.too_complex());
  EXPECT_TRUE(within_size_cap.Match("ababababbxxxxxx"));
  // Eight "?" make 17 characters per alternative, 512 x 17 = 8704 in all, past the bound noted on
  // this line. The 53 there is this pattern's own length, 9 x 5 + 8.
  Glob over_size_cap(pairs + std::string(8, '?'));  // 512 x 17 > 8192 + 53
  EXPECT_FALSE(over_size_cap.valid());
  EXPECT_TRUE(over_size_cap.too_complex());
  EXPECT_FALSE(over_size_cap.Match("ababababbxxxxxxxx"));

  // Nesting is limited too.
  Glob deep(std::string(64, '{') + "a" + std::string(64, '}'));
  EXPECT_TRUE(deep.valid());
  EXPECT_FALSE(deep.too_complex());
  EXPECT_TRUE(deep.Match("a"));
  Glob too_deep(std::string(65, '{') + "a" + std::string(65, '}'));
  EXPECT_FALSE(too_deep.valid());
  EXPECT_TRUE(too_deep.too_complex());
  EXPECT_FALSE(too_deep.Match("a"));

  // Without braces any length compiles.
  Glob long_literal(std::string(20000, 'a'));
  EXPECT_TRUE(long_literal.valid());
  EXPECT_TRUE(long_literal.Match(std::string(20000, 'a')));
  Glob many_stars(std::string(20000, '*') + "b");
  EXPECT_TRUE(many_stars.valid());
  EXPECT_TRUE(many_stars.Match("aab"));
}

// Each call must finish in test time. A matcher that tries every placement of the stars would not,
// on long subjects where the final "b" never occurs.
TEST(GlobTest, ManyStarsStayLinear) {
  // Inputs that make a backtracking matcher explode.
  std::string subject(2000, 'a');
  EXPECT_FALSE(Glob("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b").Match(subject));
  EXPECT_TRUE(Glob("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*").Match(subject));
  std::string path;
  // The path has 301 elements, all "a", so every "**" element has many possible spans.
  for (int i = 0; i < 300; ++i) path += "a/";
  path += "a";
  EXPECT_FALSE(Glob("**/a/**/a/**/a/**/a/**/a/**/b").Match(path));
  EXPECT_TRUE(Glob("**/a/**/a/**/a/**/a/**/a/**/a").Match(path));
  // The last element of path + subject is 2001 a's, so "?b" can never be satisfied there.
  EXPECT_FALSE(Glob("**/*a*a*a*a*a*a*a*a*?b").Match(path + subject));
}

// An independent, element-wise reading of the language: braces expanded
// textually, "**" elements consume whole subject elements, everything else
// is matched element by element with plain backtracking. Slow but simple; the
// compiled matcher must agree with it on every small case.
namespace ref {

// Finds the first top-level brace group, skipping classes. For each alternative it expands
// alternative + suffix, then prefix + each result, so nested and later groups are handled
// recursively. A pattern with no closed group comes back alone. Example: "x{,y}" has open = 1,
// commas {2, 4} and alternatives "" and "y", giving "x" and "xy".
std::vector<std::string> Expand(const std::string& p) {
  // Find the first top-level brace group outside classes.
  int depth = 0;
  size_t open = std::string::npos;
  std::vector<size_t> commas;
  for (size_t i = 0; i < p.size(); ++i) {
    // Skips an optional negation, then one character unconditionally so a leading "]" stays a
    // member, then runs to the closing "]". The loop's increment steps past it, so a comma inside
    // a class never splits, as in "{[,],x}".
    if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      ++j;  // a first "]" is a member
      while (j < p.size() && p[j] != ']') ++j;
      i = j;
      continue;
    }
    if (p[i] == '{') {
      // Depth tracks nesting, and only commas at depth 1 split this group. Inner groups are left
      // whole for the recursive calls.
      if (depth++ == 0) open = i;
    } else if (p[i] == ',' && depth == 1) {
      commas.push_back(i);
    } else if (p[i] == '}' && depth > 0 && --depth == 0) {
      std::vector<std::string> out;
      size_t start = open + 1;
      // The closing brace serves as the last separator, so the final alternative ends at i.
      commas.push_back(i);
      for (size_t c : commas) {
        for (auto& tail : Expand(p.substr(start, c - start) + p.substr(i + 1))) {
          for (auto& full : Expand(p.substr(0, open) + tail)) out.push_back(full);
        }
        start = c + 1;
      }
      return out;
    }
  }
  return {p};
}

// Backtracking match of one element, byte by byte, which is enough because the random patterns and
// subjects are ASCII. A "*" first tries matching nothing, then consumes one byte and retries.
bool MatchElement(const std::string& p, size_t pi, const std::string& s, size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == '*')
    return MatchElement(p, pi + 1, s, si) || (si < s.size() && MatchElement(p, pi, s, si + 1));
  if (si == s.size()) return false;
  if (p[pi] == '?') return MatchElement(p, pi + 1, s, si + 1);
  if (p[pi] == '[') {
    size_t j = pi + 1;
    bool neg = j < p.size() && (p[j] == '^' || p[j] == '!');
    if (neg) ++j;
    bool in = false, first = true;
    // The first pass always runs, so a "]" right after "[" or the negation is read as a member,
    // not as the end.
    while (first || p[j] != ']') {
      first = false;
      char lo = p[j], hi = lo;
      // A "-" forms a range only when a character other than "]" follows. So "[a-]" reads "a" and
      // "-" as two members. A reversed range like "z-a" has lo > hi and admits nothing.
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        hi = p[j + 2];
        j += 3;
      } else {
        j += 1;
      }
      if (s[si] >= lo && s[si] <= hi) in = true;
    }
    // j is at the closing "]", so matching resumes just after it and one subject byte is consumed.
    return in != neg && MatchElement(p, j + 1, s, si + 1);
  }
  return p[pi] == s[si] && MatchElement(p, pi + 1, s, si + 1);
}

// Splits on every "/" and keeps empty elements: "" gives {""} and "a/" gives {"a", ""}.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '/') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

bool MatchElements(const std::vector<std::string>& p, size_t pi, const std::vector<std::string>& s,
                   size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k) {
      if (MatchElements(p, pi + 1, s, k)) return true;
    }
    return false;
  }
  // Any other element must match exactly one subject element. A "**" that shares its element with
  // other text reaches MatchElement, where it acts as "*".
  return si < s.size() && MatchElement(p[pi], 0, s[si], 0) && MatchElements(p, pi + 1, s, si + 1);
}

// A subject matches when any fully expanded alternative matches it element by element.
bool Match(const std::string& pattern, const std::string& subject) {
  for (const auto& alt : Expand(pattern)) {
    if (MatchElements(Split(alt), 0, Split(subject), 0)) return true;
  }
  return false;
}

}  // namespace ref

// Joins 1 to 5 atoms. Below depth 2 a step becomes a brace group about one time in seven, with up
// to two extra alternatives, a quarter of which are empty. The atoms are well formed, so every
// pattern is expected to be valid.
std::string RandomPattern(std::mt19937& rng, int depth) {
  static const char* atoms[] = {"a", "b", "/", "*", "?", "**", "[ab]", "[^a]", "[!b]", "[a-b]"};
  std::string p;
  int n = 1 + int(rng() % 5);
  for (int i = 0; i < n; ++i) {
    if (depth < 2 && rng() % 7 == 0) {
      p += "{" + RandomPattern(rng, depth + 1);
      int alts = int(rng() % 3);
      for (int k = 0; k < alts; ++k)
        p += "," + (rng() % 4 == 0 ? "" : RandomPattern(rng, depth + 1));
      p += "}";
    } else {
      p += atoms[rng() % (sizeof atoms / sizeof *atoms)];
    }
  }
  return p;
}

// Builds 1 to 4 non-empty elements of 1 to 3 letters from "abc". No atom contains "c", so "c" is
// matched only by wildcards or "[^a]".
std::string RandomSubject(std::mt19937& rng) {
  std::string s;
  int elements = 1 + int(rng() % 4);
  for (int e = 0; e < elements; ++e) {
    if (e > 0) s += '/';
    int len = 1 + int(rng() % 3);
    for (int i = 0; i < len; ++i) s += "abc"[rng() % 3];
  }
  return s;
}

TEST(GlobTest, AgreesWithElementWiseReference) {
  // A fixed seed makes every run draw the same 40000 pattern-subject pairs, so any failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string pattern = RandomPattern(rng, 0);
    Glob g(pattern);
    ASSERT_TRUE(g.valid()) << pattern;
    for (int k = 0; k < 10; ++k) {
      std::string subject = RandomSubject(rng);
      bool want = ref::Match(pattern, subject);
      matched += want;
      ASSERT_EQ(g.Match(subject), want)
          << "pattern \"" << pattern << "\" subject \"" << subject << "\"";
    }
  }
  // Requires over 1000 matching pairs, so agreement is not reached mostly on misses.
  EXPECT_GT(matched, 1000);  // the sample exercises matches, not just misses
}

// "*.tmp" has no "/", so it can only match the base name, at any depth. A directory called "b.tmp"
// in the path does not count.
TEST(MatcherTest, PatternWithoutSlashAppliesAtAnyDepth) {
  matcher m = newMatcher({"*.tmp"});
  EXPECT_TRUE(m.matches("x.tmp", "x.tmp"));
  EXPECT_TRUE(m.matches("x.tmp", "a/b/x.tmp"));
  EXPECT_FALSE(m.matches("x.txt", "a/b.tmp/x.txt"));
}

// A pattern with "/" can only match the relative path, from its first element on.
TEST(MatcherTest, PatternWithSlashAppliesFromTheRoot) {
  matcher m = newMatcher({"docs/*.md"});
  EXPECT_TRUE(m.matches("a.md", "docs/a.md"));
  EXPECT_FALSE(m.matches("a.md", "x/docs/a.md"));
  EXPECT_FALSE(m.matches("a.md", "a.md"));
}

TEST(MatcherTest, BackslashIsASeparatorNotAnEscape) {
  matcher m = newMatcher({"docs\\*.md", "a\\*b"});
  EXPECT_TRUE(m.matches("a.md", "docs/a.md"));
  EXPECT_FALSE(m.matches("a*b", "a*b"));
  EXPECT_TRUE(m.matches("xb", "a/xb"));
}

// Patterns go through Normalize too, so "[A-C]*.LOG" becomes "[a-c]*.log" and "d.log" falls
// outside the class.
TEST(MatcherTest, IgnoresLetterCaseAndUnicodeForm) {
  matcher m = newMatcher({"Thumbs.db", "A\u0308RGER.txt", "DOCS/*.MD", "[A-C]*.LOG"});
  // Relative paths are passed already normalised (lower case here), as matches expects. Only the
  // name is normalised by the call.
  EXPECT_TRUE(m.matches("Thumbs.DB", "sub/thumbs.db"));
  EXPECT_TRUE(m.matches("\u00e4rger.TXT", "\u00e4rger.txt"));  // composed name, decomposed pattern
  EXPECT_TRUE(m.matches("a.md", "docs/a.md"));
  EXPECT_TRUE(m.matches("Build.log", "x/build.log"));
  EXPECT_FALSE(m.matches("d.log", "d.log"));

  matcher composed = newMatcher({"\u00e4rger.txt"});
  // The path here is left decomposed, so the match comes from the name, which is composed by
  // Normalize.
  EXPECT_TRUE(composed.matches("A\u0308RGER.TXT", "a\u0308rger.txt"));  // decomposed name
}

// Malformed patterns match nothing and do not stop later patterns from matching. An empty pattern
// list matches nothing.
TEST(MatcherTest, AnyPatternInOrderAndMalformedOnesIgnored) {
  matcher m = newMatcher({"[broken", "*.part", "{never"});
  EXPECT_TRUE(m.matches("f.part", "f.part"));
  EXPECT_FALSE(m.matches("[broken", "[broken"));
  EXPECT_FALSE(newMatcher({}).matches("a", "a"));
}

// The expected results are computed on one thread first. Four threads then repeat every query 2000
// times, each adding mismatches only to its own element of mismatches.
TEST(MatcherTest, OneMatcherServesSeveralThreads) {
  const matcher m = newMatcher({"*.tmp", "**/cache/**", "[a-c]?{x,y}", "docs/*.md"});
  const std::vector<std::pair<std::string, std::string>> subjects = {
      {"a.tmp", "q/a.tmp"},  {"f", "cache/f"},      {"bzx", "bzx"},
      {"a.md", "docs/a.md"}, {"keep", "docs/keep"}, {"dzx", "dzx"}};
  std::vector<bool> want;
  for (const auto& [name, path] : subjects) want.push_back(m.matches(name, path));
  EXPECT_EQ(want, (std::vector<bool>{true, true, true, true, false, false}));

  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (auto& count : mismatches) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        for (size_t i = 0; i < subjects.size(); ++i) {
          count += m.matches(subjects[i].first, subjects[i].second) != want[i];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tarvel::scanner
