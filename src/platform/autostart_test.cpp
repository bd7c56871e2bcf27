/*
 * Tests the autostart entry from both ends: how its path follows XDG_CONFIG_HOME and HOME, how a
 * program path becomes the Exec value, and what SetAutostart and IsAutostartEnabled do on disk in
 * a temporary config home. The Exec table is shared: the same paths are checked as values, written
 * as whole entries, passed to desktop-file-validate where it exists, and removed again. A last
 * test has GLib's desktop-entry reader start each written entry and checks that the program saw
 * exactly its own path.
 */
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "testutil/desktop_file.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

using testutil::ScopedEnv;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // The mask keeps the permission, setuid, setgid and sticky bits, so a stray bit fails the
  // comparison. A failed stat is reported and yields 0, since st starts zeroed.
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AutostartPathTest, FollowsTheConfigDirectoryRules) {
  struct Case {
    const char* name;
    std::string xdg, home, want;
  };
  // Trailing slashes are dropped, and "/" gives /autostart rather than //autostart. A relative
  // XDG_CONFIG_HOME is passed over for HOME, while an absolute one alone needs no HOME.
  const Case cases[] = {
      {"xdg wins over home", "/xdg", "/home/u", "/xdg/autostart/tarvel-sync-agent.desktop"},
      {"trailing slashes", "/xdg//", "/home/u", "/xdg/autostart/tarvel-sync-agent.desktop"},
      {"empty xdg", "", "/home/u", "/home/u/.config/autostart/tarvel-sync-agent.desktop"},
      {"relative xdg is ignored", "cfg", "/home/u",
       "/home/u/.config/autostart/tarvel-sync-agent.desktop"},
      {"xdg alone", "/xdg", "", "/xdg/autostart/tarvel-sync-agent.desktop"},
      {"root as xdg", "/", "", "/autostart/tarvel-sync-agent.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> path = AutostartPathFrom(c.xdg, c.home);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, c.want);
  }
}

TEST(AutostartPathTest, NeedsAHomeWithoutAConfigDirectory) {
  struct Case {
    std::string xdg, home, message;
  };
  // A relative XDG_CONFIG_HOME counts as unset, so "cfg" with no HOME gets the same message as
  // both empty. A relative HOME is named in its message.
  const Case cases[] = {
      {"", "", "autostart: neither XDG_CONFIG_HOME nor HOME is set"},
      {"cfg", "", "autostart: neither XDG_CONFIG_HOME nor HOME is set"},
      {"", "home/u", "autostart: HOME is not an absolute path: home/u"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> path = AutostartPathFrom(c.xdg, c.home);
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error().Message(), c.message);
  }
}

TEST(AutostartPathTest, ReadsTheEnvironment) {
  // Unsetting XDG_CONFIG_HOME makes the HOME branch run even when the test's environment has the
  // variable set.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  base::Result<std::string> path = AutostartPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/home/someone/.config/autostart/tarvel-sync-agent.desktop");
}

// Program paths and their Exec values as the file holds them. The file's
// own escapes come on top of the quoting, so a backslash in the path is
// four in the file and a quote is \\".
struct ExecCase {
  const char* name;
  std::string program;
  std::string exec;
};
// Tracing "dollar": $ is reserved, so the path is quoted and the $ gets a backslash for the Exec
// rules. EscapeValue then doubles that backslash, giving \\$ in the file. "percent" holds no
// reserved character, so it stays unquoted and only % is doubled.
const ExecCase kExecCases[] = {
    {"plain", "/opt/tarvel/bin/tarvel-sync-agent", "/opt/tarvel/bin/tarvel-sync-agent"},
    {"dots and dashes", "/home/u/.local/opt/tarvel-sync_agent-1.2/bin/a+b=c,d@e",
     "/home/u/.local/opt/tarvel-sync_agent-1.2/bin/a+b=c,d@e"},
    {"space", "/home/a b/agent", R"("/home/a b/agent")"},
    {"non-ASCII", "/home/zoë/Bücher/agent", "/home/zoë/Bücher/agent"},
    {"non-ASCII and space", "/home/zoë/mes programmes/agent",
     R"("/home/zoë/mes programmes/agent")"},
    {"double quote", R"(/opt/say "hi"/agent)", R"("/opt/say \\"hi\\"/agent")"},
    {"single quote", "/opt/it's/agent", R"("/opt/it's/agent")"},
    {"backslash", R"(/opt/back\slash/agent)", R"("/opt/back\\\\slash/agent")"},
    {"dollar", "/opt/$HOME/agent", R"("/opt/\\$HOME/agent")"},
    {"backtick", "/opt/`id`/agent", R"("/opt/\\`id\\`/agent")"},
    {"percent", "/opt/100%/agent", "/opt/100%%/agent"},
    {"percent and space", "/opt/100 %f/agent", R"("/opt/100 %%f/agent")"},
    {"shell characters", "/opt/a;b&c|d<e>f/agent", R"("/opt/a;b&c|d<e>f/agent")"},
    {"globs, tilde, hash, parens", "/opt/~x/*?#(1)/agent", R"("/opt/~x/*?#(1)/agent")"},
    {"tab", "/opt/a\tb/agent", R"("/opt/a\tb/agent")"},
    {"newline", "/opt/a\nb/agent", R"("/opt/a\nb/agent")"},
    {"everything at once", "/opt/it's \"$x\" `y` \\ 50%/agent",
     R"("/opt/it's \\"\\$x\\" \\`y\\` \\\\ 50%%/agent")"},
};

TEST(DesktopExecValueTest, QuotesAndEscapesThePath) {
  for (const ExecCase& c : kExecCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> exec = DesktopExecValue(c.program);
    ASSERT_TRUE(exec) << exec.error().Message();
    EXPECT_EQ(*exec, c.exec);
  }
}

TEST(DesktopExecValueTest, RefusesWhatADesktopFileCannotHold) {
  struct Case {
    const char* name;
    std::string program;
  };
  // The first four are not well-formed UTF-8, and the last two are control characters. Tab,
  // newline and carriage return are the only control characters allowed; the table above shows
  // them quoted and escaped.
  const Case cases[] = {
      {"invalid UTF-8", "/opt/\xff/agent"},       {"overlong UTF-8", "/opt/\xc0\xaf/agent"},
      {"truncated UTF-8", "/opt/\xc3"},           {"UTF-16 surrogate", "/opt/\xed\xa0\x80/agent"},
      {"control character", "/opt/a\x01z/agent"}, {"delete", "/opt/a\x7fz/agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> exec = DesktopExecValue(c.program);
    EXPECT_FALSE(exec) << *exec;
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  std::string Entry() const { return config_ + "/autostart/tarvel-sync-agent.desktop"; }

  // Members initialise in declaration order: dir_ must exist before config_ is joined from it, and
  // before xdg_ points XDG_CONFIG_HOME there.
  testutil::TempDir dir_;
  // Not created: the first write makes it.
  const std::string config_ = dir_.Join("config home");
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_};
};

TEST_F(AutostartTest, WritesAValidEntryForEveryPathAndRemovesIt) {
  // Nothing has been written yet, so the entry is missing and the check is false.
  EXPECT_FALSE(IsAutostartEnabled());
  for (const ExecCase& c : kExecCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetAutostart(true, c.program));
    EXPECT_TRUE(IsAutostartEnabled());
    // WriteEntry's fchmod raises mkstemp's 0600 to 0644 before the rename.
    EXPECT_EQ(ModeOf(Entry()), 0644u);
    const std::string content = testutil::ReadFile(Entry());
    // The surrounding newlines make this match the whole Exec line, not a prefix of a longer
    // value.
    EXPECT_NE(content.find("\nExec=" + c.exec + "\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << content;

    // Validation runs only where the validator is available; otherwise the test notes it and goes
    // on.
    if (std::optional<testutil::Validation> valid = testutil::ValidateDesktopFile(Entry())) {
      EXPECT_EQ(valid->status, 0) << valid->output;
      EXPECT_EQ(valid->output, "");
    } else {
      std::cout << "desktop-file-validate is not installed; the entry is not validated\n";
    }

    // Each case ends by removing its entry, so the next one starts with none.
    ASSERT_TRUE(SetAutostart(false, c.program));
    EXPECT_FALSE(IsAutostartEnabled());
    EXPECT_FALSE(std::filesystem::exists(Entry()));
  }
  // Only the entry was ever there: no temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(config_ + "/autostart"));
  // MakeDirs created both the config home and its autostart folder with 0700.
  EXPECT_EQ(ModeOf(config_), 0700u);
  EXPECT_EQ(ModeOf(config_ + "/autostart"), 0700u);
}

TEST_F(AutostartTest, RemovingAMissingEntryIsFine) {
  // Disabling only unlinks the entry and tolerates a missing one. It creates no folder, so config_
  // still does not exist.
  EXPECT_TRUE(SetAutostart(false, "/opt/agent"));
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(AutostartTest, EnablingTwiceReplacesTheEntry) {
  ASSERT_TRUE(SetAutostart(true, "/opt/old/agent"));
  // The rename replaces the existing entry, leaving nothing of the old Exec value.
  ASSERT_TRUE(SetAutostart(true, "/opt/new/agent"));
  const std::string content = testutil::ReadFile(Entry());
  EXPECT_NE(content.find("\nExec=/opt/new/agent\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("/opt/old/agent"), std::string::npos) << content;
}

TEST_F(AutostartTest, RefusesARelativeOrUnwritablePathAndWritesNothing) {
  // Both are refused before any folder or temporary file is made: the first by the absolute-path
  // check, the second by the UTF-8 check in DesktopExecValue.
  EXPECT_FALSE(SetAutostart(true, "bin/agent"));
  EXPECT_FALSE(SetAutostart(true, "/opt/\xff/agent"));
  EXPECT_FALSE(std::filesystem::exists(Entry()));

  // A file where the autostart folder belongs.
  testutil::WriteFile(config_ + "/autostart", "");
  base::Status set = SetAutostart(true, "/opt/agent");
  ASSERT_FALSE(set);
  // MakeDirs fails because a file sits where the folder belongs, and the error carries strerror's
  // text for that failure.
  EXPECT_NE(set.error().Message().find("Not a directory"), std::string::npos)
      << set.error().Message();
}

TEST_F(AutostartTest, AnEntrySwitchedOffInTheFileIsNotEnabled) {
  struct Case {
    const char* name;
    std::string content;
    bool enabled;
  };
  // SwitchedOff reads only the [Desktop Entry] group, trims spaces around key and value, and drops
  // a trailing \r; the last three cases cover those rules. Hidden=false switches nothing off.
  const Case cases[] = {
      {"as written", "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"hidden false", "[Desktop Entry]\nType=Application\nHidden=false\n", true},
      {"switched off by GNOME", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"spaces around =", "[Desktop Entry]\nHidden = true\n", false},
      {"CRLF lines", "[Desktop Entry]\r\nHidden=true\r\n", false},
      {"in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(Entry(), c.content);
    EXPECT_EQ(IsAutostartEnabled(), c.enabled);
  }
}

TEST_F(AutostartTest, NotEnabledWithoutAConfigDirectoryOrHome) {
  // This overrides the fixture's XDG_CONFIG_HOME. With HOME unset too, AutostartPath fails, so the
  // check is false and enabling fails.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(IsAutostartEnabled());
  EXPECT_FALSE(SetAutostart(true, "/opt/agent"));
}

// GLib's own desktop-entry reader starts the program of each entry: the
// quoting must bring back exactly the path that was written. ("%" is left
// out: GLib looks the program up before it undoes "%%", so it cannot start
// such a path at all.)
TEST_F(AutostartTest, GLibStartsExactlyTheWrittenProgram) {
  // The launched script writes its $0 into this file, whose path it finds through
  // TARVEL_TEST_MARKER.
  const std::string ran = dir_.Join("ran");
  ScopedEnv marker("TARVEL_TEST_MARKER", ran);
  const std::string names[] = {"plain",      "a b",         "it's \"quoted\"",
                               "$HOME `id`", "back\\slash", "a;b&c|d<e>(f)#~*?",
                               "tab\there",  "new\nline",   "zoë Bücher"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Each name becomes a folder holding the program, so the odd characters sit in the middle of
    // the path, where the quoting must keep it whole.
    const std::string program = dir_.Join(name) + "/agent";
    testutil::WriteFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$TARVEL_TEST_MARKER\"\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // Cleared first so a file left by the previous name cannot pass for this one.
    std::filesystem::remove(ran);
    ASSERT_TRUE(SetAutostart(true, program));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(Entry().c_str());
    ASSERT_NE(info, nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the child for waitpid. The capture-free lambda converts to
    // the plain function pointer GLib calls with the child's pid.
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid,
        &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waiting for the exit ensures the script has finished writing the marker before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    g_spawn_close_pid(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The marker must equal the path that was written, byte for byte.
    EXPECT_EQ(testutil::ReadFile(ran), program);
  }
}

}  // namespace
}  // namespace tarvel::platform
