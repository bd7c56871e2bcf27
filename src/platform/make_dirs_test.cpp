/*
 * Exercises MakeDirs on fresh folders below a temporary root: nested levels with odd slashes,
 * relative paths, the empty path, and a level the kernel will not create.
 */
#include "platform/make_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tarvel::platform {
namespace {

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvel-mkdirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(MakeDirsTest, CreatesNestedLevelsWithRepeatedAndTrailingSlashes) {
  // The prefixes ending in '/' that the doubled and trailing slashes produce are skipped, so only
  // a, a/b and a/b/c are made.
  std::string path = root_ + "/a//b/c/";
  ASSERT_TRUE(MakeDirs(path, 0700).has_value());
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
}

TEST_F(MakeDirsTest, CreatesRelativePathsBelowTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto status = MakeDirs("rel/x", 0700);
  // The working folder is restored before any assertion can end the test early.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/rel/x"));
}

TEST_F(MakeDirsTest, RejectsEmptyPath) {
  auto status = MakeDirs("", 0700);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "mkdir: empty path");
}

TEST_F(MakeDirsTest, ReportsMissingParentThatCannotBeMade) {
  // /proc refuses new entries even for root.
  auto status = MakeDirs("/proc/tarvel-test/x", 0700);
  ASSERT_FALSE(status.has_value());
  // ENOENT is not one of the errors that lead to the existing-directory check, so it is reported
  // for the first level that could not be made, not for x.
  EXPECT_EQ(status.error().Message(), "mkdir /proc/tarvel-test: No such file or directory");
}

}  // namespace
}  // namespace tarvel::platform
