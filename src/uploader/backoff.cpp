/*
 * Computes retry delays as a clamped index into a fixed ladder of base delays, plus jitter below a
 * quarter of the base drawn from a JitterSource, by default the process-wide seeded one.
 */
#include "uploader/backoff.h"

#include <array>
#include <chrono>

namespace tarvel::uploader {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::array<base::Duration, 6> kBaseDelays = {
    seconds(60), minutes(5), minutes(15), hours(1), hours(4), hours(12),
};

}  // namespace

int64_t SeededJitter::Below(int64_t n) {
  // uniform_int_distribution needs min <= max, so n <= 0 would give the invalid range (0, n-1).
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(mu_);
  return dist(engine_);
}

JitterSource& ProcessJitter() {
  static SeededJitter* source = [] {
    std::random_device device;
    uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    return new SeededJitter(seed);
  }();
  return *source;
}

base::Duration jitteredBackoff(int attempt, JitterSource& rng) {
  // Testing attempt < 1 first keeps attempt - 1 from overflowing; attempt 100 gives index 99,
  // clamped to 5 (12 h).
  size_t index = attempt < 1 ? 0 : static_cast<size_t>(attempt - 1);
  if (index >= kBaseDelays.size()) index = kBaseDelays.size() - 1;
  base::Duration base = kBaseDelays[index];
  return base + base::Duration(rng.Below((base / 4).count()));
}

}  // namespace tarvel::uploader
