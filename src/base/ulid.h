#ifndef TARVEL_BASE_ULID_H_
#define TARVEL_BASE_ULID_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tarvel::base {

// ULIDs in their 26-character upper-case Crockford base-32 text. Within one
// millisecond the random part counts up, so ids from one generator sort in
// the order they were made.
class UlidGenerator {
 public:
  std::string Next(TimePoint now);

 private:
  std::mutex mu_;
  uint64_t last_ms_ = 0;
  std::array<uint8_t, 10> last_random_{};
};

// A new ULID from the process-wide generator and the system clock.
std::string NewUlid();

// True when `text` is 26 Crockford base-32 characters with a valid time part.
bool IsUlid(const std::string& text);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_ULID_H_
