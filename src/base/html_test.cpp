/*
 * Table test of HTMLEscape: empty and plain text pass through, the five special characters become
 * references, an existing reference is escaped again, and non-ASCII bytes stay as they are.
 */
#include "base/html.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(HTMLEscapeTest, WritesTheFiveSpecialCharactersAsReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &#34;c&#34;"},
      {"&amp;", "&amp;amp;"},
      {"ünïcode ✓", "ünïcode ✓"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HTMLEscape(text), want) << text;
}

}  // namespace
}  // namespace tarvel::base
