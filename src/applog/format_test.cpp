/*
 * Checks single values against a table of bare-or-quoted renderings, then whole record lines under
 * fixed time zones. FixedZone saves TZ in SetUp and restores it in TearDown, so a test can switch
 * zones with UseZone without affecting later tests.
 */
#include "applog/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/timefmt.h"

namespace tarvel::applog {
namespace {

struct ValueCase {
  const char* name;
  std::string in;
  std::string want;  // as written in a record
};

// Mirrors the choice AppendValue makes for each message, key and value.
std::string Rendered(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

TEST(FormatTest, ValuesAreBareOrQuoted) {
  const ValueCase cases[] = {
      {"linux path", "/home/user/My-Docs/report_v2.pdf", "/home/user/My-Docs/report_v2.pdf"},
      {"backslashes alone stay bare", R"(C:\Users\a\doc.txt)", R"(C:\Users\a\doc.txt)"},
      {"url", "https://tarvel.example/api/v1?x&y", "https://tarvel.example/api/v1?x&y"},
      {"empty", "", R"("")"},
      {"blank", "/home/user/My Docs", R"("/home/user/My Docs")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash inside quoted text", "a\\b c", R"("a\\b c")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"newline", "line1\nline2", R"("line1\nline2")"},
      {"carriage return", "a\r", R"("a\r")"},
      {"escape character", "\x1b[0m", R"("\x1b[0m")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"accented letters", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"thai with marks",
       "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5",
       "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"invalid byte", "bad\xff", R"("bad\xff")"},
      {"truncated sequence", "x\xc3", R"("x\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"C1 control NEL", "\xc2\x85", R"("\u0085")"},
      {"zero-width space", "a\xe2\x80\x8b", R"("a\u200b")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"plane 14 tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"printable kept inside quotes", "\xc3\xa9 \xf0\x9f\x98\x80",
       "\"\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  // Each case reports its name on failure, so a failing input is identifiable among the many.
  for (const ValueCase& c : cases) {
    EXPECT_EQ(Rendered(c.in), c.want) << c.name;
  }
}

class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ may be unset to begin with; TearDown then unsets it again rather than leaving the test's
    // zone in place.
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ at once, so the restored zone applies to the next test's
    // conversions.
    tzset();
  }
  static void UseZone(const char* tz) {
    // POSIX TZ strings count offsets west of UTC, so "<+07>-7" is seven hours east and
    // "<-0330>3:30" is three and a half hours west.
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

base::TimePoint At(const char* utc) {
  auto t = base::ParseRFC3339(utc);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST_F(FixedZone, RecordLayoutAndAttributeOrder) {
  UseZone("<+07>-7");
  const Attr attrs[] = {
      {"mapping", "01J0ABCDEF"},
      {"path", "/srv/in box/a.txt"},
      {"count", 42},
      {"size", int64_t{-5}},
      {"paused", true},
      {"error", base::Wrap(base::Error("connection refused"), "list mappings")},
  };
  // 03:30:00.120456Z becomes 10:30:00.120+07:00: the zone adds seven hours and the fraction is cut
  // to milliseconds. The attributes appear in array order, each with its own quoting decision.
  std::string line = FormatRecord(At("2024-05-01T03:30:00.120456Z"), Level::kWarn,
                                  "syncengine: poll failed", attrs);
  EXPECT_EQ(line,
            "time=2024-05-01T10:30:00.120+07:00 level=WARN msg=\"syncengine: poll failed\" "
            "mapping=01J0ABCDEF path=\"/srv/in box/a.txt\" count=42 size=-5 paused=true "
            "error=\"list mappings: connection refused\"\n");
}

TEST_F(FixedZone, TimeHasMillisecondsAndOffset) {
  struct Case {
    const char* tz;
    const char* utc;
    const char* want;
  };
  // .999999 becomes .999, so the fraction is truncated rather than rounded into the next second.
  // At -03:30, 02:00Z falls on the previous day and year. Under UTC0 the offset is written as Z,
  // not +00:00.
  const Case cases[] = {
      {"UTC0", "2024-05-01T03:30:00Z", "time=2024-05-01T03:30:00.000Z level=INFO msg=started\n"},
      {"<-0330>3:30", "2024-01-01T02:00:00.999999Z",
       "time=2023-12-31T22:30:00.999-03:30 level=INFO msg=started\n"},
      {"<+0545>-5:45", "2024-05-01T00:00:00.5Z",
       "time=2024-05-01T05:45:00.500+05:45 level=INFO msg=started\n"},
  };
  for (const Case& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(FormatRecord(At(c.utc), Level::kInfo, "started", {}), c.want) << c.tz;
  }
}

TEST_F(FixedZone, LevelNamesAndQuotedKeysAndMessages) {
  UseZone("UTC0");
  base::TimePoint t = At("2024-05-01T00:00:00Z");
  // An empty message is still written, as "".
  EXPECT_EQ(FormatRecord(t, Level::kError, "", {}),
            "time=2024-05-01T00:00:00.000Z level=ERROR msg=\"\"\n");
  const Attr odd[] = {{"a key", "v"}, {"k", ""}};
  // The key "a key" is quoted exactly like a value, and the empty value becomes "".
  EXPECT_EQ(FormatRecord(t, Level::kInfo, "two\nlines", odd),
            "time=2024-05-01T00:00:00.000Z level=INFO msg=\"two\\nlines\" \"a key\"=v k=\"\"\n");
}

}  // namespace
}  // namespace tarvel::applog
