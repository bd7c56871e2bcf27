/*
 * Table-driven test of Decide, which takes an optional manifest row, a scan observation, the
 * current time and a stable duration, and returns a Decision. Each case builds its row with Row
 * from a status and a stable-since time. The observation is `same` ("a.txt", size 10, time 555)
 * unless the case changes it, and every case is judged at the fixed time kNow.
 */
#include "syncengine/planner.h"

#include <gtest/gtest.h>

namespace tarvel::syncengine {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kNow = base::TimePoint(1'700'000'000s);

// Size 10 and modified time 555 match `same`, so a case differs from an unchanged file only
// through the status, the stable-since time or its own observation.
manifest::File Row(std::string status, std::optional<base::TimePoint> stable_since) {
  manifest::File f;
  f.ID = 1;
  f.Size = 10;
  f.ModifiedNS = 555;
  f.Status = std::move(status);
  f.StableSince = stable_since;
  return f;
}

TEST(DecideTest, Table) {
  const scanner::Observation same{"a.txt", 10, 555};
  struct Case {
    const char* name;
    std::optional<manifest::File> row;
    scanner::Observation obs;
    base::Duration stable;
    Decision want;
  };
  // Boundary cases: with a 30 s stable time, stable since kNow-30s expects Ready and kNow-29s
  // expects None, so reaching the time exactly counts. A waiting row without stable_since stays
  // None even at 0 s. At 0 s, a row stable since kNow is ready in the same scan.
  const Case cases[] = {
      {"no row", std::nullopt, same, 30s, Decision::DecisionNew},
      {"size differs",
       Row("synced", kNow - 1h),
       {"a.txt", 11, 555},
       30s,
       Decision::DecisionChanged},
      {"time differs",
       Row("queued", kNow - 1h),
       {"a.txt", 10, 556},
       30s,
       Decision::DecisionChanged},
      {"failed unchanged", Row("failed", kNow - 1h), same, 30s, Decision::DecisionNone},
      {"queued unchanged", Row("queued", kNow - 1h), same, 30s, Decision::DecisionNone},
      {"synced unchanged", Row("synced", kNow - 1h), same, 30s, Decision::DecisionNone},
      {"waiting, exactly stable", Row("waiting_stable", kNow - 30s), same, 30s,
       Decision::DecisionReady},
      {"waiting, not yet stable", Row("waiting_stable", kNow - 29s), same, 30s,
       Decision::DecisionNone},
      {"missing, stable", Row("missing", kNow - 31s), same, 30s, Decision::DecisionReady},
      {"waiting without stable_since", Row("waiting_stable", std::nullopt), same, 0s,
       Decision::DecisionNone},
      {"stable time zero, same scan", Row("waiting_stable", kNow), same, 0s,
       Decision::DecisionReady},
      {"unknown status", Row("weird", kNow - 1h), same, 0s, Decision::DecisionNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(c.row, c.obs, kNow, c.stable), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::syncengine
