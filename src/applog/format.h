#ifndef TARVEL_APPLOG_FORMAT_H_
#define TARVEL_APPLOG_FORMAT_H_

#include <span>
#include <string>
#include <string_view>

#include "applog/applog.h"
#include "base/clock.h"

namespace tarvel::applog {

// True when `s` cannot be written bare: it is empty or holds white space,
// '=', '"', a control or other non-printable character, or invalid UTF-8.
// A backslash alone does not count.
bool NeedsQuoting(std::string_view s);

// `s` in double quotes with backslash escapes: \" \\ \n \t ..., \xNN for
// ASCII control characters and bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable characters.
std::string Quote(std::string_view s);

// One record line, newline included:
//   time=<local RFC 3339 ms> level=<LEVEL> msg=<msg>[ key=value]...
std::string FormatRecord(base::TimePoint t, Level level, std::string_view msg,
                         std::span<const Attr> attrs);

}  // namespace tarvel::applog

#endif  // TARVEL_APPLOG_FORMAT_H_
