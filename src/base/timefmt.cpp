/*
 * Converts nanosecond TimePoints to RFC 3339 text and back. Each formatter splits the point into
 * floor seconds and a non-negative nanosecond remainder, turns the seconds into calendar fields
 * with gmtime_r or localtime_r, and appends a fraction and either "Z" or the local offset.
 * ParseRFC3339 reads fixed-position fields, an optional fraction and a zone, then applies timegm
 * and subtracts the offset to reach UTC.
 */
#include "base/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>

namespace tarvel::base {

namespace {

struct Split {
  int64_t seconds;  // since the epoch, floor
  int64_t nanos;    // 0..999,999,999
};

Split SplitTime(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so negative times need a borrow: -250,000,000 ns gives s=0,
  // rem=-250,000,000, which becomes s=-1, rem=750,000,000, shown as 23:59:59.75 of the day before
  // the epoch.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, rem};
}

std::string DateTime(const struct tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Offset(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long abs = gmtoff < 0 ? -gmtoff : gmtoff;
  // Hours and leftover minutes of the absolute offset: 12,600 s gives 03:30, with the sign written
  // in front.
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs / 60) % 60);
}

struct tm UtcTm(int64_t seconds) {
  time_t tt = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return tm;
}

struct tm LocalTm(int64_t seconds) {
  time_t tt = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// ".12" for 120,000,000 ns; empty for none.
std::string TrimmedFraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return frac;
}

}  // namespace

std::string FormatTrimmedUTC(TimePoint t) {
  Split s = SplitTime(t);
  return DateTime(UtcTm(s.seconds)) + TrimmedFraction(s.nanos) + "Z";
}

std::string FormatLocalTrimmed(TimePoint t) {
  Split s = SplitTime(t);
  struct tm tm = LocalTm(s.seconds);
  return DateTime(tm) + TrimmedFraction(s.nanos) + Offset(tm.tm_gmtoff);
}

std::string FormatFixedUTC(TimePoint t) {
  Split s = SplitTime(t);
  return fmt::format("{}.{:09d}Z", DateTime(UtcTm(s.seconds)), s.nanos);
}

std::string FormatLocalMillis(TimePoint t) {
  Split s = SplitTime(t);
  struct tm tm = LocalTm(s.seconds);
  // Milliseconds are truncated, not rounded, so .1239 s shows as .123.
  return fmt::format("{}.{:03d}{}", DateTime(tm), s.nanos / 1'000'000, Offset(tm.tm_gmtoff));
}

std::string FormatLocalSeconds(TimePoint t) {
  Split s = SplitTime(t);
  struct tm tm = LocalTm(s.seconds);
  return DateTime(tm) + Offset(tm.tm_gmtoff);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("parse time {:?}: not RFC 3339", std::string(text))); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int year, mon, day, hour, min, sec;
  // Every field sits at a fixed position; 20 is the shortest accepted length, a 19-character
  // date-time plus "Z".
  if (text.size() < 20 || !num(0, 4, year) || text[4] != '-' || !num(5, 2, mon) || text[7] != '-' ||
      !num(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, hour) ||
      text[13] != ':' || !num(14, 2, min) || text[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  // Range checks are per field only; sec accepts 60 for a leap second.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, truncating to nanoseconds; shorter
      // fractions are scaled up below, so ".5" becomes 500,000,000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om)) {
      return bad();
    }
    // "+02:00" gives 7,200; subtracting it from the timegm result turns the written wall time into
    // UTC, so 10:30+02:00 becomes 08:30Z.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return TimePoint(Duration(secs * 1'000'000'000 + nanos));
}

}  // namespace tarvel::base
