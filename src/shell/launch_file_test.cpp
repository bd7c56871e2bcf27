#include "shell/launch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/temp_dir.h"

namespace tarvel::shell {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LaunchFileTest, PathPrefersTheRuntimeDirectory) {
  EXPECT_EQ(LaunchFilePath("/run/user/1000", "/home/u/.local/share/Tarvel/SyncAgent"),
            "/run/user/1000/tarvel-sync-agent/launch-url");
  EXPECT_EQ(LaunchFilePath("", "/home/u/.local/share/Tarvel/SyncAgent"),
            "/home/u/.local/share/Tarvel/SyncAgent/launch-url");
}

TEST(LaunchFileTest, WritesPrivateFileInPrivateFolderAndRemovesIt) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("run/tarvel-sync-agent");
  const std::string path = dir + "/launch-url";
  ASSERT_TRUE(WriteLaunchFile(path, "http://127.0.0.1:1234/?token=ab").has_value());
  EXPECT_EQ(testutil::ReadFile(path), "http://127.0.0.1:1234/?token=ab\n");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir), 0700);

  // A second start replaces the address whole and repairs a loose folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(WriteLaunchFile(path, "http://127.0.0.1:99/?token=cd").has_value());
  EXPECT_EQ(testutil::ReadFile(path), "http://127.0.0.1:99/?token=cd\n");
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ASSERT_TRUE(RemoveLaunchFile(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveLaunchFile(path).has_value());
}

TEST(LaunchFileTest, ErrorNamesThePathNotTheAddress) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / "blocker", "x");
  const std::string path = tmp.Join("blocker/launch-url");
  auto written = WriteLaunchFile(path, "http://127.0.0.1:1/?token=secret");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().Message().find(tmp.Join("blocker")), std::string::npos)
      << written.error().Message();
  EXPECT_EQ(written.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::shell
