#include "base/quote.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(QuoteTest, EveryByteShowsUnambiguously) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.2.3", "\"1.2.3\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
      {std::string_view("\x01\x7f\x00", 3), "\"\\x01\\x7f\\x00\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 stays as it is
      {"bad\xff", "\"bad\\xff\""},         // a byte that is no UTF-8 is escaped
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Quote(text), want) << want;
}

}  // namespace
}  // namespace tarvel::base
