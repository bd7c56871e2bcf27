/*
 * Checks MappingStatus's JSON: all six keys in a fixed order, the scan time as trimmed UTC, and
 * the zero time before any scan. With UploadBytesTotal left at 0, the upload byte keys are absent.
 */
#include "syncengine/notifier.h"

#include <gtest/gtest.h>

namespace tarvel::syncengine {
namespace {

using namespace std::chrono_literals;

TEST(MappingStatusTest, JsonHasAllKeysInOrder) {
  MappingStatus st;
  st.MappingID = 7;
  st.State = kStateSyncing;
  st.PendingFiles = 3;
  st.FailedFiles = 1;
  // The 120 ms fraction is written as .12, with its trailing zero trimmed.
  st.LastScanAt = base::TimePoint(1'714'552'200s + 120ms);
  st.Detail = "queue cap reached";
  EXPECT_EQ(ToJson(st).dump(),
            R"({"mappingId":7,"state":"syncing","pendingFiles":3,"failedFiles":1,)"
            R"("lastScanAt":"2024-05-01T08:30:00.12Z","detail":"queue cap reached"})");
}

TEST(MappingStatusTest, NeverScannedEncodesZeroTime) {
  MappingStatus st;
  st.MappingID = 1;
  st.State = kStateStarting;
  // Assigning the struct goes through the to_json overload.
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j.dump(), R"({"mappingId":1,"state":"starting","pendingFiles":0,"failedFiles":0,)"
                      R"("lastScanAt":"0001-01-01T00:00:00Z","detail":""})");
}

}  // namespace
}  // namespace tarvel::syncengine
