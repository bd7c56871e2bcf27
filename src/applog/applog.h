#ifndef TARVEL_APPLOG_APPLOG_H_
#define TARVEL_APPLOG_APPLOG_H_

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The process's logger: key=value text records, one per line,
//   time=2024-05-01T10:30:00.120+02:00 level=WARN msg="scan failed" mapping=01J.. error="..."
// Records go to standard error until Setup installs the log file. Any thread
// may log at any time; each record is written whole with one write call.
namespace tarvel::applog {

enum class Level { kDebug, kInfo, kWarn, kError };

// One attribute; the value is rendered to text when the attribute is made.
// An error is written as its message.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Error& err) : key(k), value(err.Message()) {}
  template <std::integral T>
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::same_as<T, bool>) {
      value = v ? "true" : "false";
    } else {
      value = fmt::format("{}", v);
    }
  }

  std::string key;
  std::string value;
};

// Records below INFO are dropped.
void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// A plain printed line: an INFO record whose message is the line without
// its trailing newline.
void Print(std::string_view line);

// The open log file returned by Setup. Close (or destruction) sends later
// records back to standard error and closes the file; closing twice is
// harmless.
class Closer {
 public:
  Closer(Closer&& other) noexcept;
  Closer& operator=(Closer&& other) noexcept;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer();

  void Close();

 private:
  friend base::Result<Closer> Setup(std::string_view data_dir);
  explicit Closer(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// "<data_dir>/logs/agent.log".
std::string LogPath(std::string_view data_dir);

// Creates the logs directory (0700), moves a log file larger than 5 MiB to
// "agent.log.1" (replacing the previous one; failures ignored), opens the log
// file for appending (created 0600) and makes it the destination of every
// record. On failure the records stay on standard error and the error names
// the path ("open /x/logs/agent.log: Is a directory").
base::Result<Closer> Setup(std::string_view data_dir);

// Test seam: while alive, records (formatted lines with their newline) are
// collected here instead of being written anywhere. Not nestable.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<std::string> Lines() const;

 private:
  std::string text_;  // guarded by the logger's mutex
};

}  // namespace tarvel::applog

#endif  // TARVEL_APPLOG_APPLOG_H_
