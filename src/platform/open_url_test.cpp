/*
 * Tests how BrowserCommand splits $BROWSER into arguments and how OpenURL launches the browser.
 * The launch tests point $BROWSER or PATH at a shell script in a temporary folder that records its
 * arguments in a file. They then poll for that file, since the browser runs detached from OpenURL.
 */
#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

// The query holds "&" and "+", which must reach the browser unchanged.
constexpr char kURL[] = "http://127.0.0.1:8080/oauth/authorize?a=1&b=x+y";

TEST(BrowserCommandTest, FillsOrAppendsTheURL) {
  using Argv = std::vector<std::string>;
  // Each case pairs a $BROWSER value with the argv it must produce. "open %s --then %s!" fills
  // both "%s", including one inside a word. "w3m %" keeps the lone "%" and, having no "%s", gets
  // the URL appended.
  const std::pair<std::string, Argv> cases[] = {
      {"", {"xdg-open", kURL}},
      {" \t ", {"xdg-open", kURL}},
      {"firefox", {"firefox", kURL}},
      {"  firefox   --new-tab ", {"firefox", "--new-tab", kURL}},
      {"chromium --app=%s", {"chromium", std::string("--app=") + kURL}},
      {"open %s --then %s!", {"open", kURL, "--then", std::string(kURL) + "!"}},
      {"w3m %", {"w3m", "%", kURL}},
  };
  for (const auto& [browser, want] : cases) {
    EXPECT_EQ(BrowserCommand(kURL, browser), want) << browser;
  }
}

using testutil::ScopedEnv;

class OpenURLTest : public ::testing::Test {
 protected:
  // An executable `name` in the temporary folder that writes its arguments,
  // one per line, to the file "opened".
  std::string FakeBrowser(const std::string& name) {
    std::string path = dir_.Join(name);
    // The list is written to a ".tmp" file and renamed, so "opened" only ever appears complete and
    // Arguments, which waits for its existence, never reads half of it.
    testutil::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + Opened() +
                                  ".tmp && mv " + Opened() + ".tmp " + Opened() + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  std::string Opened() const { return dir_.Join("opened"); }

  // The arguments the fake browser got, once it wrote them.
  std::string Arguments() {
    // Gives up with "" after 20 seconds, so a browser that never ran fails the comparison instead
    // of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(Opened())) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(5ms);
    }
    return testutil::ReadFile(Opened());
  }

  testutil::TempDir dir_;
};

TEST_F(OpenURLTest, RunsTheBrowserVariableWithTheURLAsOneArgument) {
  const std::string pwned = dir_.Join("pwned");
  // Command substitution, backquotes, a semicolon and quotes: any shell parsing this URL would
  // create "pwned", so its absence shows the URL went as one argument.
  const std::string url = "http://127.0.0.1:1/cb?x=$(touch " + pwned + ")&y=`touch " + pwned +
                          "`;touch " + pwned + " 'q\"";
  ScopedEnv browser("BROWSER", FakeBrowser("browser") + " --new-window %s");

  base::Status opened = OpenURL(url);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Arguments(), "--new-window\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(OpenURLTest, FallsBackToXdgOpen) {
  FakeBrowser("xdg-open");
  ScopedEnv browser("BROWSER", std::nullopt);
  const char* old_path = getenv("PATH");
  // The temporary folder goes first in PATH, so its fake "xdg-open" is the one found when $BROWSER
  // is unset.
  ScopedEnv path("PATH", dir_.path().string() + ":" + (old_path != nullptr ? old_path : ""));

  base::Status opened = OpenURL(kURL);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Arguments(), std::string(kURL) + "\n");
}

TEST_F(OpenURLTest, ABrowserThatCannotStartIsAnError) {
  ScopedEnv browser("BROWSER", dir_.Join("missing-browser"));
  base::Status opened = OpenURL(kURL);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "start " + dir_.Join("missing-browser") + ": No such file or directory");
}

}  // namespace
}  // namespace tarvel::platform
