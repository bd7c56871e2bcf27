/*
 * Tests the data-directory rule against real folders below a fresh temporary root. It checks which
 * variable supplies the base, the modes of created and existing levels, and RuntimeDir's
 * absolute-path check. It also checks the error texts for missing or relative variables and for
 * files or permissions in the way. Each fixture test gets its own root from mkdtemp, which is
 * removed with everything below it afterwards.
 */
#include "platform/data_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvel::platform {
namespace {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvel-datadir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits together with the setuid, setgid and sticky bits and drops the
    // file type, so a level compares equal to 0700 only when no special bit is set.
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(DataDirTest, ChoosesBaseFromVariables) {
  struct Case {
    const char* name;
    std::string xdg;   // relative to root_ unless it is "" or starts with '!'
    std::string home;  // relative to root_ unless ""
    std::string want;  // relative to root_
  };
  const Case cases[] = {
      {"xdg wins over home", "/xdg", "/home", "/xdg/Tarvel/SyncAgent"},
      {"xdg with trailing slash", "/xdg/", "/home", "/xdg/Tarvel/SyncAgent"},
      {"empty xdg falls back to home", "", "/home", "/home/.local/share/Tarvel/SyncAgent"},
      {"relative xdg is ignored", "!relative/data", "/home", "/home/.local/share/Tarvel/SyncAgent"},
      {"xdg alone is enough", "/only-xdg", "", "/only-xdg/Tarvel/SyncAgent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leading '!' marks a value passed verbatim, so "!relative/data" reaches DataDirFrom as the
    // relative "relative/data" instead of a path under root_.
    std::string xdg = c.xdg.empty() ? "" : c.xdg[0] == '!' ? c.xdg.substr(1) : root_ + c.xdg;
    std::string home = c.home.empty() ? "" : root_ + c.home;
    auto dir = DataDirFrom(xdg, home);
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, root_ + c.want);
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
  }
}

TEST_F(DataDirTest, CreatesEveryMissingLevelOwnerOnly) {
  std::string home = root_ + "/home";
  auto dir = DataDirFrom("", home);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  // The home folder itself did not exist, so it too is created by the call and gets 0700 like the
  // levels below it.
  for (const char* level : {"/home", "/home/.local", "/home/.local/share",
                            "/home/.local/share/Tarvel", "/home/.local/share/Tarvel/SyncAgent"}) {
    EXPECT_EQ(ModeOf(root_ + level), 0700u) << level;
  }
  // A second call finds the directory in place.
  auto again = DataDirFrom("", home);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *dir);
}

TEST_F(DataDirTest, KeepsModeOfExistingParents) {
  std::string xdg = root_ + "/shared";
  ASSERT_EQ(mkdir(xdg.c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask; chmod sets exactly 0755, so the later check
  // shows that the existing base was left alone.
  ASSERT_EQ(chmod(xdg.c_str(), 0755), 0);
  ASSERT_TRUE(DataDirFrom(xdg, "").has_value());
  EXPECT_EQ(ModeOf(xdg), 0755u);
  EXPECT_EQ(ModeOf(xdg + "/Tarvel"), 0700u);
}

TEST_F(DataDirTest, FailsWithoutAnyVariable) {
  auto dir = DataDirFrom("", "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "neither XDG_DATA_HOME nor HOME is set");

  // A relative XDG_DATA_HOME counts as unset.
  dir = DataDirFrom("relative", "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "neither XDG_DATA_HOME nor HOME is set");
}

TEST_F(DataDirTest, FailsForRelativeHome) {
  auto dir = DataDirFrom("", "home/me");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "HOME is not an absolute path: home/me");
}

TEST_F(DataDirTest, FailsNamingThePathWhenAFileIsInTheWay) {
  // The base itself is a file.
  std::string file = root_ + "/file";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  auto dir = DataDirFrom(file, "");
  ASSERT_FALSE(dir.has_value());
  // The base is a regular file, so creating it fails with EEXIST, the stat check finds no
  // directory, and the error names the base with ENOTDIR's text.
  EXPECT_EQ(dir.error().Message(), "mkdir " + file + ": Not a directory");

  // A level below the base is a file.
  std::string base = root_ + "/base";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  fd = open((base + "/Tarvel").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  dir = DataDirFrom(base, "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "mkdir " + base + "/Tarvel: Not a directory");
}

// Runs DataDirFrom(base, "") in a child process that, when started as root,
// drops to the "nobody" user so permission bits apply; returns the error text
// ("" on success).
std::string DataDirErrorAsUnprivileged(const std::string& base) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto dir = DataDirFrom(base, "");
    std::string text = dir.has_value() ? "" : dir.error().Message();
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 2 from a failed privilege drop, or death by a signal, yields a text that
  // matches no expected message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST_F(DataDirTest, FailsNamingThePathWhenBaseIsNotWritable) {
  // mkdtemp made root_ 0700, which the unprivileged child could not pass through; 0755 lets it
  // reach the locked base.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::string base = root_ + "/locked";
  ASSERT_EQ(mkdir(base.c_str(), 0555), 0);
  ASSERT_EQ(chmod(base.c_str(), 0555), 0);
  // Trace: the existing base gives EEXIST and passes the stat check. Creating Tarvel inside the
  // 0555 base then fails with EACCES, the following stat fails too, so that errno is reported.
  EXPECT_EQ(DataDirErrorAsUnprivileged(base), "mkdir " + base + "/Tarvel: Permission denied");
}

TEST_F(DataDirTest, DataDirReadsTheEnvironment) {
  std::string home = root_ + "/envhome";
  ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
  // DataDir reads the process environment through getenv, so with XDG_DATA_HOME removed the value
  // set here for HOME decides the result.
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  auto dir = DataDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, home + "/.local/share/Tarvel/SyncAgent");

  ASSERT_EQ(unsetenv("HOME"), 0);
  dir = DataDir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "neither XDG_DATA_HOME nor HOME is set");
}

TEST(RuntimeDirTest, UsesAbsoluteXdgRuntimeDirOnly) {
  // Only a value starting with '/' is returned; the relative and unset cases both give an empty
  // string.
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1), 0);
  EXPECT_EQ(RuntimeDir(), "/run/user/1000");
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "run/user", 1), 0);
  EXPECT_EQ(RuntimeDir(), "");
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  EXPECT_EQ(RuntimeDir(), "");
}

}  // namespace
}  // namespace tarvel::platform
