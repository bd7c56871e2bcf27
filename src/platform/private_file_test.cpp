/*
 * Tests the private-file helpers on real entries in temporary folders. The CheckPrivateDir cases
 * build each kind of entry and compare the exact error text. The MakePrivateFile cases vary the
 * existing mode and the process umask, then check the resulting mode and that content survives.
 * ScopedUmask puts the old umask back after each call, so later cases run under the usual one.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

// lstat reports a link's own mode; the mask keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(CheckPrivateDirTest, OnlyAnOwnDirectoryWithMode0700Passes) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::optional<std::string> error;  // after the path; nullopt: accepted
  };
  const Case cases[] = {
      {"private", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       std::nullopt},
      {"open",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // chmod after mkdir because mkdir's mode is narrowed by the umask, and the case needs
         // exactly 0755.
         ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
       },
       " has mode 0755, not 0700"},
      {"sticky",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // All twelve mode bits are compared, so the sticky bit alone makes 01777 fail, reported
         // as "1777".
         ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
       },
       " has mode 1777, not 0700"},
      {"link",
       [&](const std::string& p) {
         ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
         std::filesystem::create_symlink(dir.Join("real"), p);
       },
       " is a symbolic link"},
      {"file", [](const std::string& p) { testutil::WriteFile(p, "x"); }, " is not a directory"},
      {"missing", [](const std::string&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    c.make(path);
    base::Status status = CheckPrivateDir(path);
    // A missing entry fails in lstat, so its message begins with "stat" rather than the path, and
    // the table's nullopt for it is not consulted.
    if (c.name == "missing") {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), "stat " + path + ": No such file or directory");
    } else if (!c.error) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), path + *c.error);
    }
  }
}

TEST(CheckPrivateDirTest, ADirectoryOfAnotherUserIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.Join("theirs");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // Picks a uid different from the effective one. chown to it may need privileges, so the test is
  // skipped when refused.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a directory to another user here: " << strerror(errno);
  }
  base::Status status = CheckPrivateDir(path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), path + " belongs to user " + std::to_string(other));
}

TEST(PrivateRuntimeDirTest, NamesTheRuntimeDirectoryOnlyWhenItIsPrivate) {
  testutil::TempDir dir;
  const std::string runtime = (dir.path() / "run").string();
  std::filesystem::create_directory(runtime);
  {
    // With the variable unset, the result is an empty string rather than an error.
    testutil::ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
    base::Result<std::string> none = PrivateRuntimeDir();
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(*none, "");
  }
  testutil::ScopedEnv set("XDG_RUNTIME_DIR", runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  base::Result<std::string> own = PrivateRuntimeDir();
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, runtime);

  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  base::Result<std::string> open = PrivateRuntimeDir();
  ASSERT_FALSE(open);
  // A runtime directory others may enter comes back as CheckPrivateDir's error, not as an empty
  // path.
  EXPECT_EQ(open.error().Message(), runtime + " has mode 0755, not 0700");
}

TEST(MakePrivateFileTest, CreatesOrNarrowsToOwnerOnly) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // nullopt: no file yet
    mode_t umask;
    mode_t want;
  };
  // Each row gives the existing mode (or none), the umask during the call, and the mode expected
  // after. For example, "existing 0644" loses its group and other read bits to become 0600, while
  // 0400 has none to lose and stays.
  const Case cases[] = {
      {"new, umask 022", std::nullopt, 022, 0600}, {"new, umask 0", std::nullopt, 0, 0600},
      {"existing 0644", 0644, 022, 0600},          {"existing 0666", 0666, 0, 0600},
      {"existing 0600", 0600, 022, 0600},          {"existing 0400 stays", 0400, 022, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("agent.db");
    if (c.existing) {
      testutil::WriteFile(path, "content");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    {
      // Only the call runs under the case's umask; "new, umask 0" shows a created file still gets
      // 0600, not 0666.
      ScopedUmask mask(c.umask);
      base::Status status = MakePrivateFile(path, IfMissing::kCreate);
      ASSERT_TRUE(status) << status.error().Message();
    }
    EXPECT_EQ(ModeOf(path), c.want);
    // A created file is empty, and an existing one keeps its content because nothing truncates it.
    EXPECT_EQ(testutil::ReadFile(path), c.existing ? "content" : "");
  }
}

TEST(MakePrivateFileTest, AMissingFileIsLeftMissingWhenAsked) {
  testutil::TempDir dir;
  const std::string path = dir.Join("agent.db-wal");
  base::Status status = MakePrivateFile(path, IfMissing::kSkip);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path));
  testutil::WriteFile(path, "log");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // kSkip still narrows a file that exists: 0644 becomes 0600.
  status = MakePrivateFile(path, IfMissing::kSkip);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(MakePrivateFileTest, AnythingButARegularFileIsLeftAsItIs) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("agent.log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  base::Status status = MakePrivateFile(folder, IfMissing::kCreate);
  ASSERT_FALSE(status);
  // Opening an existing directory with O_CREAT fails with EISDIR, and the directory's 0755 is left
  // as it was.
  EXPECT_EQ(status.error().Message(), "open " + folder + ": Is a directory");
  EXPECT_EQ(ModeOf(folder), 0755u);

  // Not waited on either: nobody writes to it.
  const std::string fifo = dir.Join("agent.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  // The non-blocking read-only open of the FIFO returns at once; it is not a regular file, so its
  // 0644 is kept and no error results.
  status = MakePrivateFile(fifo, IfMissing::kCreate);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(ModeOf(fifo), 0644u);
}

TEST(MakePrivateFileTest, AMissingFolderIsAnError) {
  testutil::TempDir dir;
  const std::string path = dir.Join("none/agent.db");
  base::Status status = MakePrivateFile(path, IfMissing::kCreate);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "open " + path + ": No such file or directory");
}

}  // namespace
}  // namespace tarvel::platform
