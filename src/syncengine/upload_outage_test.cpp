// A server that fails an upload with a server error is checked at once, so
// the mapping shows the outage instead of an idle mapping with files pending.
#include <gtest/gtest.h>

#include <thread>

#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

class UploadOutageTest : public EngineTest {};

TEST_F(UploadOutageTest, AServerErrorOnAnUploadShowsTheMappingOfflineWithTheReason) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  WaitQuiet(*sup, id, 1);
  ASSERT_FALSE(rt->offlineForTest());

  // Every request fails from now on. The engine's clock stands still, so no
  // interval cycle comes: only the failed upload can lead to the check.
  AddFault({{"status", 503}, {"code", "ERR_DOWN"}, {"message", "maintenance"}});
  QueueFile(id, "a.txt", "waits for the server");
  rt->wakeAllWorkers();

  std::optional<MappingStatus> shown;
  const bool offline = WaitFor([&] {
    shown = Status(*sup, id);
    return shown && shown->State == "offline";
  });
  EXPECT_TRUE(offline) << "waited for the mapping to show offline; last status: "
                       << (shown ? shown->State + " / " + shown->Detail : "none");
  if (shown) {
    EXPECT_EQ(shown->Detail, "remoteapi: 503 ERR_DOWN: maintenance");
    EXPECT_EQ(shown->PendingFiles, 1);
  }
  EXPECT_TRUE(rt->offlineForTest());
  sup->Stop();
}

}  // namespace
}  // namespace tarvel::syncengine::testing
