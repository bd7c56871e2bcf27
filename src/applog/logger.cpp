/*
 * Sends formatted records to one process-wide destination: standard error by default, a log file
 * after InstallFile, or a test buffer while a CaptureForTest is alive. All of these are held in
 * one leaked Sink under one mutex. Closer owns the file descriptor and returns the destination to
 * standard error through CloseFile.
 */
#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "applog/applog.h"
#include "applog/format.h"
#include "applog/sink.h"

namespace tarvel::applog {

namespace {

struct Sink {
  std::mutex mu;
  int fd = STDERR_FILENO;          // guarded by mu
  std::string* capture = nullptr;  // guarded by mu; set by CaptureForTest
};

// Never destroyed, so threads still logging during exit find it intact.
Sink& TheSink() {
  static Sink* sink = new Sink;
  return *sink;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than requested; the loop resumes from the first unwritten byte.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace internal {

void Write(std::string_view record) {
  Sink& sink = TheSink();
  // The lock covers the whole write loop, so records from concurrent threads never interleave.
  std::lock_guard lock(sink.mu);
  if (sink.capture != nullptr) {
    sink.capture->append(record);
    return;
  }
  WriteAll(sink.fd, record);
}

void InstallFile(int fd) {
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mu);
  sink.fd = fd;
}

void CloseFile(int fd) {
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mu);
  // Only a matching destination is reset, so closing an older file after a newer Setup keeps the
  // newer one. The descriptor is closed in both cases.
  if (sink.fd == fd) sink.fd = STDERR_FILENO;
  close(fd);
}

}  // namespace internal

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Levels below kInfo are dropped. Time and formatting happen outside the lock; only the write
  // itself is serialized.
  if (level < Level::kInfo) return;
  internal::Write(FormatRecord(base::SystemClock().Now(), level, msg,
                               std::span<const Attr>(attrs.begin(), attrs.size())));
}

void Print(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  Log(Level::kInfo, line);
}

Closer::Closer(Closer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Closer& Closer::operator=(Closer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Closer::~Closer() { Close(); }

void Closer::Close() {
  if (fd_ < 0) return;
  internal::CloseFile(fd_);
  fd_ = -1;
}

CaptureForTest::CaptureForTest() {
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mu);
  sink.capture = &text_;
}

CaptureForTest::~CaptureForTest() {
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mu);
  sink.capture = nullptr;
}

std::vector<std::string> CaptureForTest::Lines() const {
  Sink& sink = TheSink();
  // text_ is appended under the sink mutex, so reading it requires the same lock.
  std::lock_guard lock(sink.mu);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    // A final newline produces no empty last element, but an empty line in the middle does.
    if (end == std::string::npos) end = text_.size();
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvel::applog
