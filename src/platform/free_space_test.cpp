#include "platform/free_space.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

TEST(FreeSpaceTest, ReportsTheSpaceLeftOnTheFolder) {
  testutil::TempDir dir;
  base::Result<int64_t> free = FreeSpace(dir.path().string());
  ASSERT_TRUE(free.has_value()) << free.error().Message();
  // The standard library's figure for the same folder; other writers on
  // the machine may change it in between, so only its scale is compared.
  const double available = static_cast<double>(std::filesystem::space(dir.path()).available);
  EXPECT_GT(*free, 0);
  EXPECT_NEAR(static_cast<double>(*free), available, available * 0.05 + 64.0 * 1024 * 1024);
}

TEST(FreeSpaceTest, AMissingFolderIsAnError) {
  testutil::TempDir dir;
  const std::string missing = dir.Join("no-such-folder");
  base::Result<int64_t> free = FreeSpace(missing);
  ASSERT_FALSE(free.has_value());
  EXPECT_EQ(free.error().Message(), "statvfs " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace tarvel::platform
