/*
 * Tests IsMountPoint on plain folders, a file, the root and a missing path. It also tests a bind
 * mount of a folder of the same file system, which only the mount-root attribute can tell apart.
 */
#include "platform/mount_point.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/bind_mount.h"
#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

TEST(IsMountPointTest, PlainFoldersAndFilesAreNotTheRootIs) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("a/b"));
  testutil::WriteFile(dir.path() / "a/f.txt", "x");
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/", true},
      {dir.Join("a"), false},
      {dir.Join("a/b"), false},
      {dir.Join("a/b/"), false},
      {dir.Join("a/f.txt"), false},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = IsMountPoint(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  base::Result<bool> missing = IsMountPoint(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

// The answer for a path that must be examinable.
bool Mounted(const std::string& path) {
  base::Result<bool> got = IsMountPoint(path);
  EXPECT_TRUE(got) << path << ": " << got.error().Message();
  return got && *got;
}

TEST(IsMountPointTest, ABindMountOfTheSameFileSystemIsOneUntilUnmounted) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("disk"));
  std::filesystem::create_directories(dir.Join("mnt"));
  auto mount = testutil::BindMount::Create(dir.Join("disk"), dir.Join("mnt"));
  // Where mounting is not permitted the test is skipped rather than failed; any other error still
  // fails.
  if (!mount && base::Is(mount.error(), testutil::kErrMountNotPermitted)) {
    GTEST_SKIP() << mount.error().Message();
  }
  ASSERT_TRUE(mount) << mount.error().Message();
  EXPECT_TRUE(Mounted(dir.Join("mnt")));
  // The bind mount's source folder stays an ordinary folder on the same device as its parent.
  EXPECT_FALSE(Mounted(dir.Join("disk")));

  // A link to the mount point is followed.
  std::filesystem::create_directory_symlink(dir.Join("mnt"), dir.Join("link"));
  EXPECT_TRUE(Mounted(dir.Join("link")));

  ASSERT_TRUE((*mount)->Unmount());
  // After unmounting, mnt is an ordinary folder again, and mounting it once more restores the
  // answer.
  EXPECT_FALSE(Mounted(dir.Join("mnt")));
  ASSERT_TRUE((*mount)->Mount());
  EXPECT_TRUE(Mounted(dir.Join("mnt")));
}

}  // namespace
}  // namespace tarvel::platform
