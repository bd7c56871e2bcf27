/*
 * Checks CheckJsonNesting at its boundary: text nested exactly to the limit passes, and one level
 * more fails with the limit named in the message. Brackets inside strings, stray closers and
 * side-by-side siblings must not raise the count.
 */
#include "base/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::base {
namespace {

std::string Nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

// `count` arrays of depth 2 side by side inside one array: depth 3 however
// many there are.
std::string Siblings(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i == 0 ? "[[]]" : ",[[]]";
  return text + "]";
}

// Each level opens an object and a key, so 2 levels give {"a":{"a":1}}, which is depth 2.
std::string NestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

TEST(CheckJsonNesting, AcceptsUpToTheLimitAndRefusesOneMore) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"scalar", "42", true},
      {"flat object", R"({"a":[1,2],"b":{"c":null}})", true},
      {"arrays at the limit", Nested(kMaxJsonDepth, '[', ']'), true},
      {"arrays one deeper", Nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"objects at the limit", NestedObjects(kMaxJsonDepth), true},
      {"objects one deeper", NestedObjects(kMaxJsonDepth + 1), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
      {"escaped backslash closes the string", "[\"\\\\\"" + Nested(kMaxJsonDepth, '[', ']') + "]",
       false},
      {"siblings do not add up", Siblings(1000), true},
      {"only openers, no closers", std::string(100000, '['), false},
      {"stray closers first", std::string(10, ']') + Nested(kMaxJsonDepth, '[', ']'), true},
  };
  for (const Case& c : cases) {
    Status st = CheckJsonNesting(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The message is checked only when a refusal was expected and happened; a wrong pass is
    // already reported by the line above.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Message(), "json: nested more than 64 levels deep") << c.name;
    }
  }
}

TEST(CheckJsonNesting, HonoursACustomLimit) {
  EXPECT_TRUE(CheckJsonNesting("[[1]]", 2).has_value());
  // Three arrays opened inside each other exceed a limit of 2 at the third '['.
  EXPECT_FALSE(CheckJsonNesting("[[[1]]]", 2).has_value());
}

}  // namespace
}  // namespace tarvel::base
