// Counts of finished uploads are published while the uploads after them in
// the same claimed batch are still running, and a large file's bytes while
// it is sent.
#include <gtest/gtest.h>

#include <thread>

#include "syncengine/runtime.h"
#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public EngineTest {
 protected:
  // Whether the notifier was given a status of the mapping with `pending`
  // pending files.
  bool Published(int64_t id, int64_t pending) const {
    for (const MappingStatus& s : notifier_->Statuses(id)) {
      if (s.PendingFiles == pending) return true;
    }
    return false;
  }
};

TEST_F(ProgressTest, EachFinishedUploadIsCountedWhileTheRestOfItsBatchIsStillUploading) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  // One worker, so the three jobs below are claimed as one batch.
  auto sup = MakeSupervisor(/*workers=*/1);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  WaitQuiet(*sup, id, 1);

  // A slow link: the first upload takes 1.5 s at the server, the second one
  // stays there until the test ends.
  const nlohmann::json delay = {
      {"method", "POST"}, {"path_prefix", "/api/v1/sync/uploads"}, {"action", "delay"}};
  nlohmann::json first = delay;
  first["delay_ms"] = 1500;
  first["count"] = 1;
  AddFault(first);
  nlohmann::json rest = delay;
  rest["delay_ms"] = 600'000;
  AddFault(rest);
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) QueueFile(id, rel, rel);
  rt->wakeAllWorkers();

  ASSERT_TRUE(WaitFor([&] { return UploadsStored() == 1; }))
      << "waited for the server to store the first upload; stored: " << UploadsStored();
  // The progress task publishes at its next tick of the engine's clock.
  const bool published = WaitFor([&] {
    clock_.Advance(kProgressTick);
    std::this_thread::sleep_for(10ms);
    return Published(id, 2);
  });
  std::string seen;
  for (const MappingStatus& s : notifier_->Statuses(id)) {
    seen += " " + s.State + "/" + std::to_string(s.PendingFiles);
  }
  EXPECT_TRUE(published) << "waited for a status with 2 pending files; published:" << seen;
  EXPECT_EQ(Row(id, "a.txt")->Status, manifest::kStatusSynced);
  EXPECT_EQ(JobOf(id, "a.txt")->State, queue::kStateCompleted);
  // The batch is still running: the second upload has not come back.
  EXPECT_EQ(UploadsStored(), 1);
  EXPECT_EQ(Row(id, "b.txt")->Status, manifest::kStatusQueued);
  sup->Stop();
}

TEST_F(ProgressTest, ALargeFilesBytesArePublishedWhileItIsSent) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  auto sup = MakeSupervisor(/*workers=*/1);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  WaitQuiet(*sup, id, 1);

  // The server takes the request and then reads nothing until the test ends,
  // so the upload stops part way once the connection's buffers are full.
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "delay"},
            {"delay_ms", 600'000}});
  const int64_t size = 32 << 20;
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  QueueFile(id, "large.bin", content);
  rt->wakeAllWorkers();

  std::optional<MappingStatus> moving;
  const bool published = WaitFor([&] {
    clock_.Advance(kProgressTick);
    std::this_thread::sleep_for(10ms);
    for (const MappingStatus& s : notifier_->Statuses(id)) {
      if (s.UploadBytesTotal == size && s.UploadBytesSent > 0) moving = s;
    }
    return moving.has_value();
  });
  ASSERT_TRUE(published) << "waited for a status with bytes of large.bin sent";
  EXPECT_LE(moving->UploadBytesSent, size);
  EXPECT_EQ(moving->PendingFiles, 1);
  const nlohmann::ordered_json json = ToJson(*moving);
  EXPECT_EQ(json["uploadBytesTotal"], size);
  EXPECT_EQ(json["uploadBytesSent"], moving->UploadBytesSent);
  sup->Stop();

  // Nothing is being sent any more: the keys are gone again.
  std::optional<MappingStatus> now = Status(*sup, id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->UploadBytesTotal, 0);
  EXPECT_FALSE(ToJson(*now).contains("uploadBytesTotal"));
}

}  // namespace
}  // namespace tarvel::syncengine::testing
