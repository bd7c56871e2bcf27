#include "base/clock.h"

namespace tarvel::base {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Status SleepUntil(const Context& ctx, TimePoint until) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
    return ctx.Err();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Status FakeClock::SleepUntil(const Context& ctx, TimePoint until) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.wait(lock, ctx.StopToken(), [&] { return now_ >= until; });
  --sleepers_;
  if (now_ >= until) return {};
  return ctx.Err();
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace tarvel::base
