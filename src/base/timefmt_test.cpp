/*
 * Tests the formatters against ParseRFC3339: UTC output in trimmed and fixed widths including a
 * pre-epoch fraction, local output under several zones set through TZ, and inputs the parser must
 * reject with its "not RFC 3339" message.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TimePoint At(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return *t;
}

// Runs the body with the process's local zone set to `tz`.
class ScopedZone {
 public:
  // Saves the previous TZ and whether it was set at all, so the destructor can restore exactly
  // that state; tzset makes localtime_r pick up the change.
  explicit ScopedZone(const char* tz) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(TimeFormatTest, TrimmedAndFixedUtc) {
  struct Case {
    const char* input;
    const char* trimmed;
    const char* fixed;
  } cases[] = {
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000000000Z"},
      {"2024-05-01T08:30:00.12Z", "2024-05-01T08:30:00.12Z", "2024-05-01T08:30:00.120000000Z"},
      {"2024-05-01T08:30:00.000000001Z", "2024-05-01T08:30:00.000000001Z",
       "2024-05-01T08:30:00.000000001Z"},
      {"2024-05-01T10:30:00.5+02:00", "2024-05-01T08:30:00.5Z", "2024-05-01T08:30:00.500000000Z"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.750000000Z"},
  };
  for (const Case& c : cases) {
    TimePoint t = At(c.input);
    EXPECT_EQ(FormatTrimmedUTC(t), c.trimmed) << c.input;
    EXPECT_EQ(FormatFixedUTC(t), c.fixed) << c.input;
    // The fixed form must parse back to the same instant, since nine digits lose nothing.
    EXPECT_EQ(*ParseRFC3339(FormatFixedUTC(t)), t) << c.input;
  }
}

TEST(TimeFormatTest, LocalForms) {
  // The fraction .1239 shows where the forms differ: millis truncates to .123 while trimmed keeps
  // all four digits.
  TimePoint t = At("2024-05-01T08:30:00.1239Z");
  {
    ScopedZone zone("UTC");
    EXPECT_EQ(FormatLocalMillis(t), "2024-05-01T08:30:00.123Z");
    EXPECT_EQ(FormatLocalSeconds(t), "2024-05-01T08:30:00Z");
    EXPECT_EQ(FormatLocalTrimmed(t), "2024-05-01T08:30:00.1239Z");
    EXPECT_EQ(FormatLocalTrimmed(At("2024-05-01T08:30:00Z")), "2024-05-01T08:30:00Z");
  }
  {
    ScopedZone zone("Asia/Bangkok");
    EXPECT_EQ(FormatLocalMillis(t), "2024-05-01T15:30:00.123+07:00");
    EXPECT_EQ(FormatLocalSeconds(t), "2024-05-01T15:30:00+07:00");
    EXPECT_EQ(FormatLocalTrimmed(t), "2024-05-01T15:30:00.1239+07:00");
    EXPECT_EQ(*ParseRFC3339(FormatLocalTrimmed(t)), t);
  }
  {
    // A POSIX zone string with no database name, giving a negative half-hour offset: 08:30 UTC
    // becomes 05:00 at -03:30.
    ScopedZone zone("<-0330>3:30");
    EXPECT_EQ(FormatLocalMillis(t), "2024-05-01T05:00:00.123-03:30");
  }
}

TEST(TimeFormatTest, RejectsMalformedText) {
  // Each input fails a different check: empty, too short, missing zone, a space instead of T,
  // month 13, a dot without digits, trailing text, and an offset without a colon.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T08:30:00", "2024-05-01 08:30:00Z", "2024-13-01T08:30:00Z",
        "2024-05-01T08:30:00.Z", "2024-05-01T08:30:00Zjunk", "2024-05-01T08:30:00+0200"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_NE(t.error().Message().find("not RFC 3339"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvel::base
