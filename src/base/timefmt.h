#ifndef TARVEL_BASE_TIMEFMT_H_
#define TARVEL_BASE_TIMEFMT_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tarvel::base {

// UTC RFC 3339 with up to nine fractional digits, trailing zeros dropped and
// no fraction when it is zero: "2024-05-01T08:30:00.12Z".
std::string FormatTrimmedUTC(TimePoint t);
// UTC RFC 3339 with exactly nine fractional digits; sorts correctly as text:
// "2024-05-01T08:30:00.120000000Z".
std::string FormatFixedUTC(TimePoint t);
// Local time with exactly three fractional digits and the zone offset ("Z"
// when the offset is zero): "2024-05-01T10:30:00.120+02:00".
std::string FormatLocalMillis(TimePoint t);
// Local time with up to nine fractional digits, trailing zeros dropped, and
// the zone offset ("Z" when zero): "2024-05-01T10:30:00.12+02:00".
std::string FormatLocalTrimmed(TimePoint t);
// Local time in whole seconds with the zone offset: "2024-05-01T10:30:00+02:00".
std::string FormatLocalSeconds(TimePoint t);

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction up to nine
// digits) as written by the formatters above.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_TIMEFMT_H_
