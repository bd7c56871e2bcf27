#ifndef TARVEL_UPLOADER_BACKOFF_H_
#define TARVEL_UPLOADER_BACKOFF_H_

#include <cstdint>
#include <mutex>
#include <random>

#include "base/clock.h"

namespace tarvel::uploader {

// Uniform random integers for retry jitter. Implementations are safe to call
// from several workers at once.
class JitterSource {
 public:
  virtual ~JitterSource() = default;
  // A value drawn uniformly from [0, n); 0 when n <= 0.
  virtual int64_t Below(int64_t n) = 0;
};

// A pseudo-random JitterSource over a seeded generator; the mutex guards the
// generator's state.
class SeededJitter : public JitterSource {
 public:
  explicit SeededJitter(uint64_t seed) : engine_(seed) {}
  int64_t Below(int64_t n) override;

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// The process-wide source, seeded once from the system's entropy.
JitterSource& ProcessJitter();

// The delay before retry number `attempt` (1 for the first retry; values
// below 1 count as 1): 60 s, 5 min, 15 min, 1 h, 4 h, then 12 h for every
// later attempt, each plus a jitter in [0, base/4) drawn from `rng`.
base::Duration jitteredBackoff(int attempt, JitterSource& rng = ProcessJitter());

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_BACKOFF_H_
