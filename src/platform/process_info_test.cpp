/*
 * Checks the process helpers against the test binary itself, uname, and changes to TMPDIR.
 */
#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace tarvel::platform {
namespace {

TEST(ProcessInfoTest, ExecutablePathIsThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ(path->front(), '/');
  // Holds only when this test runs as the binary named "platform_unit".
  EXPECT_TRUE(path->ends_with("/platform_unit")) << *path;
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(ProcessInfoTest, HostNameMatchesUname) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  auto name = HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  // gethostname and uname's nodename report the same name.
  EXPECT_EQ(*name, u.nodename);
}

TEST(ProcessInfoTest, TempDirFollowsTmpdir) {
  // Changes TMPDIR for the whole process and leaves it unset at the end; an empty value counts the
  // same as unset.
  ASSERT_EQ(setenv("TMPDIR", "/var/tmp/x", 1), 0);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  ASSERT_EQ(setenv("TMPDIR", "", 1), 0);
  EXPECT_EQ(TempDir(), "/tmp");
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace tarvel::platform
