/*
 * Checks StartDetached end to end with a shell script that writes what it observes about itself to
 * a report file. It records its session, standard input, whether it inherited a test descriptor,
 * its working folder, one environment variable and its arguments. Each test waits up to 20 seconds
 * for that file and then searches its lines.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

// A descriptor of the test process that the program must not inherit.
constexpr int kOpenFd = 50;

// A program that reports its session, its standard input, whether it holds
// kOpenFd, and its arguments, one per line, into the file named first.
constexpr char kReporter[] = R"sh(#!/bin/sh
out="$1"; shift
if [ -e /proc/$$/fd/50 ]; then held=yes; else held=no; fi
{
  echo "sid $(cut -d' ' -f6 /proc/$$/stat)"
  echo "stdin $(readlink /proc/$$/fd/0)"
  echo "fd50 $held"
  echo "cwd $(pwd)"
  echo "relaunch [${TARVEL_SYNC_RELAUNCH-unset}]"
  for a in "$@"; do echo "arg [$a]"; done
} > "$out.tmp" && mv "$out.tmp" "$out"
)sh";

class StartDetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.Join("reporter.sh");
    testutil::WriteFile(script_, kReporter);
    ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    // The script writes a temporary file and renames it, so once the report exists its content is
    // complete.
    out_ = dir_.Join("report");
  }

  // The report once the program has written it.
  std::string Report() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(out_)) {
      // An empty report makes every later find fail instead of hanging the test.
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(5ms);
    }
    return testutil::ReadFile(out_);
  }

  testutil::TempDir dir_;
  std::string script_;
  std::string out_;
};

TEST_F(StartDetachedTest, RunsInASessionOfItsOwnWithQuietStreamsAndNoInheritedFiles) {
  // Without close-on-exec the descriptor would survive exec, so only the closing done in the
  // grandchild keeps it from the program.
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, kOpenFd), kOpenFd);
  close(fd);

  base::Status started = StartDetached({script_, out_});
  // StartDetached returns only after exec, so the program's descriptors are already fixed when the
  // test closes its copy.
  close(kOpenFd);
  ASSERT_TRUE(started) << started.error().Message();

  std::string own_sid = std::to_string(getsid(0));
  std::string report = Report();
  // The program's session must differ from ours; the next check makes sure a sid line exists, so
  // this one cannot pass on an empty report.
  EXPECT_EQ(report.find("sid " + own_sid + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("sid "), std::string::npos) << report;
  EXPECT_NE(report.find("stdin /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd50 no\n"), std::string::npos) << report;
}

TEST_F(StartDetachedTest, ArgumentsArriveAsGivenWithoutAShell) {
  const std::string pwned = dir_.Join("pwned");
  // These are command substitution, a command separator, quote and backslash characters, and an
  // empty argument; any shell in between would split, drop or run them, and would create pwned.
  std::vector<std::string> argv = {
      script_, out_, "two words", "$(touch " + pwned + ")", "; touch " + pwned, "'\"\\", ""};
  base::Status started = StartDetached(argv);
  ASSERT_TRUE(started) << started.error().Message();

  std::string want;
  for (size_t i = 2; i < argv.size(); ++i) want += "arg [" + argv[i] + "]\n";
  std::string report = Report();
  EXPECT_TRUE(report.ends_with(want)) << report;
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(StartDetachedTest, WorkingFolderAndExtraEnvironment) {
  unsetenv("TARVEL_SYNC_RELAUNCH");
  base::Status started = StartDetached(
      {script_, out_}, {.working_dir = dir_.path().string(),
                        .extra_env = {"TARVEL_SYNC_RELAUNCH=0", "TARVEL_SYNC_RELAUNCH=1"}});
  ASSERT_TRUE(started) << started.error().Message();
  std::string report = Report();
  EXPECT_NE(report.find("cwd " + dir_.path().string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("relaunch [1]\n"), std::string::npos) << report;

  base::Status refused = StartDetached({script_, out_}, {.working_dir = dir_.Join("missing")});
  ASSERT_FALSE(refused.has_value());
  // The chdir failure comes back through the report pipe as ENOENT and is named after the program,
  // not the folder.
  EXPECT_EQ(refused.error().Message(), "start " + script_ + ": No such file or directory");
}

TEST_F(StartDetachedTest, AProgramThatCannotRunFails) {
  const std::string not_executable = dir_.Join("plain.txt");
  testutil::WriteFile(not_executable, "text");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "start: no program given"},
      {{""}, "start: no program given"},
      {{"/nonexistent/program", "x"}, "start /nonexistent/program: No such file or directory"},
      {{"tarvel-no-such-program"}, "start tarvel-no-such-program: No such file or directory"},
      {{not_executable}, "start " + not_executable + ": Permission denied"},
  };
  for (const auto& [argv, want] : cases) {
    base::Status started = StartDetached(argv);
    ASSERT_FALSE(started) << want;
    EXPECT_EQ(started.error().Message(), want);
  }
}

}  // namespace
}  // namespace tarvel::platform
