// A large upload against the development server over loopback HTTP.
#include <gtest/gtest.h>

#include <fstream>

#include "remoteapi/devserver_fixture.h"

namespace tarvel::remoteapi {
namespace {

using namespace std::chrono_literals;
using testing::CancellingBody;
using testing::DevserverTest;
using testing::FailingBody;
using testing::PeakRssKiB;

// A file larger than 1 GiB streams through with the process's memory flat.
TEST_F(DevserverTest, HeavyUploadOfMoreThanOneGiBKeepsMemoryFlat) {
  Mapping m = MakeMapping("big");
  auto path = dir_.path() / "disk.img";
  const int64_t size = (int64_t{1} << 30) + 12345;
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);  // sparse: reads as zeros
  auto file = FileBody::Open(path);
  ASSERT_TRUE(file);
  UploadRequest req = RequestFor(m, "images/disk.img", path, file->get());

  long before = PeakRssKiB();
  auto res = client_.Upload(ctx_, req);
  long after = PeakRssKiB();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Size, size);
  EXPECT_EQ(res->SHA256, req.SHA256);
  std::printf("upload of %lld bytes: peak RSS %ld KiB before, %ld KiB after (+%ld KiB)\n",
              static_cast<long long>(size), before, after, after - before);
  // Holding the file would add a GiB; streaming adds buffers only.
  EXPECT_LT(after - before, 64 * 1024);
  EXPECT_EQ(std::filesystem::file_size(server_->FilePath(res->FileID)),
            static_cast<uintmax_t>(size));
  std::filesystem::remove(server_->FilePath(res->FileID));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvel::remoteapi
