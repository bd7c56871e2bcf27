/*
 * Checks Normalize on a table covering case folding, backslashes, NFC composition, simple case
 * mapping and kept invalid bytes. It then checks that NormalizeAppend keeps existing text, and
 * that normalising names one by one and joining them with "/" gives the same key as normalising
 * the whole path.
 */
#include "scanner/normalize.h"

#include <gtest/gtest.h>

namespace tarvel::scanner {
namespace {

struct NormalizeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(NormalizeTest, Table) {
  const NormalizeCase cases[] = {
      {"ascii lower-cased", "Docs/Report.PDF", "docs/report.pdf"},
      {"backslashes become slashes", "A\\B\\c.TXT", "a/b/c.txt"},
      {"no trimming or collapsing", " a//b/ ", " a//b/ "},
      {"decomposed is composed", "A\u0308rger.txt", "\u00e4rger.txt"},
      {"composed upper-case", "\u00c4RGER.TXT", "\u00e4rger.txt"},
      {"compatibility sign composed first", "\u212b", "\u00e5"},  // ANGSTROM SIGN
      {"simple mapping keeps sharp s", "STRASSE/Stra\u00dfe", "strasse/stra\u00dfe"},
      {"dotted capital I maps to i", "\u0130stanbul", "istanbul"},
      {"no final-sigma rule", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
      {"backslash inside non-ascii", "\u00c9t\u00e9\\Caf\u00e9", "\u00e9t\u00e9/caf\u00e9"},
      {"invalid bytes kept",
       std::string("A\xff"
                   "B/\xc3(\u00c9"),
       std::string("a\xff"
                   "b/\xc3(\u00e9")},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.want) << c.name;
  }
}

TEST(NormalizeTest, AppendKeepsPrefix) {
  std::string out = "keep/";
  NormalizeAppend("A\u0308", &out);
  EXPECT_EQ(out, "keep/\u00e4");
}

TEST(NormalizeTest, JoinedNamesNormaliseLikeTheWholePath) {
  // The walker builds a path's key from the keys of its names.
  const std::string names[] = {"A\u0308", "\u0301x", "\xffZ", "\u212b"};
  std::string whole, joined;
  for (const auto& n : names) {
    if (!whole.empty()) {
      whole += '/';
      joined += '/';
    }
    whole += n;
    NormalizeAppend(n, &joined);
  }
  EXPECT_EQ(Normalize(whole), joined);
}

}  // namespace
}  // namespace tarvel::scanner
