#include "base/ulid.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace tarvel::base {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void FillRandom(std::array<uint8_t, 10>& out) {
  // RAND_bytes only fails when the system's entropy source is unusable; the
  // process cannot make safe ids then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::terminate();
  }
}

// Adds one to the 80-bit big-endian number; false when it wrapped.
bool Increment(std::array<uint8_t, 10>& r) {
  for (int i = static_cast<int>(r.size()) - 1; i >= 0; --i) {
    if (++r[i] != 0) return true;
  }
  return false;
}

std::string Encode(uint64_t ms, const std::array<uint8_t, 10>& r) {
  std::string out(26, '0');
  // 48-bit time in 10 characters (the first holds 3 bits).
  for (int i = 9; i >= 0; --i) {
    out[i] = kAlphabet[ms & 31];
    ms >>= 5;
  }
  // 80-bit randomness in 16 characters, 5 bits each, most significant first.
  int bit = 0;
  for (int i = 0; i < 16; ++i) {
    int value = 0;
    for (int b = 0; b < 5; ++b, ++bit) {
      value = (value << 1) | ((r[bit / 8] >> (7 - bit % 8)) & 1);
    }
    out[10 + i] = kAlphabet[value];
  }
  return out;
}

}  // namespace

std::string UlidGenerator::Next(TimePoint now) {
  auto ms_signed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  uint64_t ms = ms_signed < 0 ? 0 : static_cast<uint64_t>(ms_signed);
  std::lock_guard lock(mu_);
  if (ms <= last_ms_ && last_ms_ != 0) {
    // Same (or an earlier) millisecond: stay on the last one and count up so
    // the order of creation is kept even if the clock stepped back.
    if (!Increment(last_random_)) {
      ++last_ms_;
      FillRandom(last_random_);
    }
  } else {
    last_ms_ = ms;
    FillRandom(last_random_);
  }
  return Encode(last_ms_, last_random_);
}

std::string NewUlid() {
  static UlidGenerator generator;
  return generator.Next(SystemClock().Now());
}

bool IsUlid(const std::string& text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    if (std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
  }
  return text[0] <= '7';  // the time part is 48 bits
}

}  // namespace tarvel::base
