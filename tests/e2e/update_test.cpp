// Self-update as it happens on a user's machine: an agent built to look for
// releases where its environment says (this test's release host, on a
// loopback port of its own) finds a newer
// version, downloads and verifies the installer that scripts/package built
// and scripts/sign-release signed, starts it and exits; the installer puts
// the new agent in place and starts it. Both the installed and a refused
// (wrongly signed) release are followed to the next start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/raw_http.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/release_host.h"
#include "testutil/child_process.h"
#include "testutil/temp_dir.h"
#include "updater/state.h"

namespace tarvel::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// How long a step of an update may take, which downloads, packs or installs
// whole releases: far longer than the usual patience.
constexpr auto kUpdateStep = 300s;

// Waits for a step of an update; the failure names what it waited for.
::testing::AssertionResult Patiently(const std::string& what, const std::function<bool()>& pred) {
  return WaitUntil(what, pred, kUpdateStep);
}

// Runs a command to its end; its output, or nullopt when it failed or did not
// end in time.
std::optional<std::string> RunToEnd(const std::vector<std::string>& argv, const fs::path& output) {
  testutil::ChildProcess child({.argv = argv, .output = output.string()});
  if (ExitStatusWithin(child, argv[0], kUpdateStep) != 0) return std::nullopt;
  return ReadAll(output);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    releases_ = dir_.path() / "releases";
    fs::create_directories(releases_);
    host_ = std::make_unique<ReleaseHost>(releases_);
    ASSERT_TRUE(host_->bound()) << "the release host found no free port";
    // The installer holds the agent of the build under test.
    Package(AGENT_PATH, "0.1.2", releases_ / "setup.run");
  }
  void TearDown() override {
    std::vector<fs::path> shown = {dir_.path() / "agent.out", dir_.path() / "install.out",
                                   home_ / ".local/state/tarvel-sync-agent/setup.log"};
    if (fs::exists(DataDir() / "logs")) {
      for (const auto& f : fs::directory_iterator(DataDir() / "logs")) shown.push_back(f.path());
    }
    PrintFilesIfFailed(shown);
    StopAgentsOfThisHome();
  }

  // An installer of this build folder holding `agent` (built as `version`).
  void Package(const std::string& agent, const std::string& version, const fs::path& out) {
    ASSERT_TRUE(RunToEnd({SOURCE_DIR "/scripts/package", "--build-dir", BUILD_DIR, "--out",
                          out.string(), "--agent", agent, "--version", version},
                         dir_.path() / "package.out"))
        << ReadAll(dir_.path() / "package.out");
  }

  // One bound call through the bridge of the agent that wrote the launch
  // file, as the front end makes it; the answer's JSON, or null.
  nlohmann::json CallRunningAgent(const std::string& method,
                                  const nlohmann::json& args = nlohmann::json::array()) {
    const std::string launch = ReadAll(home_ / "runtime/tarvel-sync-agent/launch-url");
    const auto http = base::HttpClient::Create();
    auto session = OpenBridgeSession(*http, launch);
    if (!session) return nullptr;
    auto scope = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto answer =
        http->Do(scope.ctx, base::HttpRequest{.method = "POST",
                                              .url = session->ui_url + "api/call/" + method,
                                              .headers = {{"X-Tarvel-Session", session->secret},
                                                          {"X-Tarvel-Request", "1"},
                                                          {"Content-Type", "application/json"}},
                                              .body = args.dump()});
    if (!answer) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  // The database files' sizes and times: unchanged when nobody opened it.
  std::string DatabaseFingerprint() const {
    std::string out;
    for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
      const fs::path p = DataDir() / name;
      std::error_code size_ec;
      std::error_code time_ec;
      const auto size = fs::file_size(p, size_ec);
      const auto time = fs::last_write_time(p, time_ec);
      out += fmt::format("{} {} {}\n", name, size_ec ? -1 : static_cast<int64_t>(size),
                         time_ec ? 0 : time.time_since_epoch().count());
    }
    return out;
  }

  // Waits until no process of this test's HOME is left.
  ::testing::AssertionResult NoAgentsLeft() {
    StopAgentsOfThisHome();
    return WaitUntil(
        "every process of this test's HOME to end after SIGTERM",
        [&] { return ProcessesOfThisHome().empty(); }, 60s);
  }

  // Signs the installer and publishes version 0.1.3: the signature beside
  // it, the manifest and the manifest's signature.
  void Publish() {
    ASSERT_TRUE(RunToEnd({SOURCE_DIR "/scripts/sign-release", (releases_ / "setup.run").string(),
                          DEV_SIGNING_KEY, "0.1.3", host_->Url("0.1.3")},
                         dir_.path() / "sign-release.out"))
        << ReadAll(dir_.path() / "sign-release.out");
  }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_STATE_HOME", (home_ / ".local/state").string()},
            {"TARVEL_SYNC_HEADLESS", "1"},
            {"TARVEL_SYNC_DISABLE_UPDATE", ""},
            {"TARVEL_SYNC_SETUP_SETTLE", "3"},
            {"TARVEL_SYNC_INSTALL_PREFIX", ""},
            {"BROWSER", BROWSER_PATH},
            {"TARVEL_E2E_BROWSER_LOG", (dir_.path() / "browser.log").string()},
            host_->ManifestEnv(),
            // Leaks of the desktop libraries are not this test's business.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  fs::path DataDir() const { return home_ / ".local/share/Tarvel/SyncAgent"; }
  std::string Log() const {
    std::string all;
    if (fs::exists(DataDir() / "logs")) {
      for (const auto& f : fs::directory_iterator(DataDir() / "logs")) all += ReadAll(f.path());
    }
    return all;
  }
  updater::State State() const {
    return updater::LoadState((DataDir() / "update-state.json").string());
  }

  // The processes started with this test's HOME (the agents and installers
  // the updates started on their own).
  std::vector<pid_t> ProcessesOfThisHome() const {
    const std::string marker = "HOME=" + home_.string() + std::string("\0", 1);
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || pid == getpid()) continue;
      const std::string environ = ReadAll(entry.path() / "environ");
      if (environ.starts_with(marker) ||
          environ.find(std::string("\0", 1) + marker) != std::string::npos) {
        pids.push_back(pid);
      }
    }
    return pids;
  }
  void StopAgentsOfThisHome() {
    for (pid_t pid : ProcessesOfThisHome()) kill(pid, SIGTERM);
  }

  testutil::TempDir dir_;
  fs::path home_;
  fs::path releases_;
  std::unique_ptr<ReleaseHost> host_;
};

TEST_F(UpdateTest, AnInstalledAgentUpdatesItselfToTheNewerRelease) {
  // Version 0.1.2 installed as a user would, while no release is out.
  const fs::path setup_012 = dir_.path() / "setup-0.1.2.run";
  fs::copy_file(releases_ / "setup.run", setup_012);
  testutil::ChildProcess install({.argv = {"/bin/sh", setup_012.string(), "--silent"},
                                  .env = Env(),
                                  .output = (dir_.path() / "install.out").string()});
  ASSERT_EQ(ExitStatusWithin(install, "the installer of 0.1.2", kUpdateStep), 0);
  ASSERT_TRUE(Patiently("the installed agent's bridge", [&] {
    return Log().find("msg=\"ui bridge: serving\"") != std::string::npos;
  }));
  // The user signs in to a server and maps a folder.
  fs::create_directories(dir_.path() / "server");
  fs::create_directories(dir_.path() / "source");
  testutil::ChildProcess server({.argv = {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--data",
                                          (dir_.path() / "server").string()},
                                 .output = (dir_.path() / "server.log").string()});
  std::string server_url;
  ASSERT_TRUE(Patiently("the development server's address in server.log", [&] {
    std::smatch m;
    const std::string text = ReadAll(dir_.path() / "server.log");
    if (!std::regex_search(text, m, std::regex("serving (http://127\\.0\\.0\\.1:[0-9]+)"))) {
      return false;
    }
    server_url = m[1];
    return true;
  }));
  ASSERT_EQ(CallRunningAgent("AuthService/BeginLogin", {server_url}).value("result", json()),
            json());
  ASSERT_TRUE(Patiently("the sign-in to end logged in", [&] {
    return CallRunningAgent("AuthService/GetAuthState")["result"].value("state", "") == "logged_in";
  }));
  const json created =
      CallRunningAgent("MappingService/CreateMapping",
                       {"Invoices", (dir_.path() / "source").string(), 3, "Invoices"});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  ASSERT_TRUE(NoAgentsLeft());

  // Version 0.1.3 is published; the installed agent's next start finds it.
  Package(AGENT_0_1_3_PATH, "0.1.3", releases_ / "setup.run");
  Publish();
  const std::string database_before = DatabaseFingerprint();
  const fs::path installed = home_ / ".local/opt/tarvel-sync-agent/bin/tarvel-sync-agent";
  testutil::ChildProcess agent(
      {.argv = {installed.string()}, .env = Env(), .output = (dir_.path() / "agent.out").string()});
  ASSERT_EQ(ExitStatusWithin(agent, "the installed agent in update mode", kUpdateStep), 0);
  // Update mode opens no database.
  EXPECT_EQ(DatabaseFingerprint(), database_before);
  EXPECT_NE(Log().find("msg=\"update available\" current=0.1.2 available=0.1.3"), std::string::npos)
      << Log();

  // The installer replaces the install in place and starts 0.1.3, which
  // finds the version it was promised.
  const fs::path setup_log = home_ / ".local/state/tarvel-sync-agent/setup.log";
  ASSERT_TRUE(Patiently("\"Tarvel Sync Agent 0.1.3 started\" in " + setup_log.string(), [&] {
    return ReadAll(setup_log).find("Tarvel Sync Agent 0.1.3 started") != std::string::npos;
  }));
  EXPECT_NE(ReadAll(setup_log).find("installed into " +
                                    (home_ / ".local/opt/tarvel-sync-agent").string()),
            std::string::npos);
  nlohmann::json info;
  ASSERT_TRUE(Patiently("the running agent to report version 0.1.3", [&] {
    info = CallRunningAgent("SystemService/GetAppInfo");
    return info.is_object() && info.contains("result") && info["result"]["version"] == "0.1.3";
  })) << info.dump();
  // Signed in still, with the same mapping.
  EXPECT_EQ(CallRunningAgent("AuthService/GetAuthState")["result"]["state"], "logged_in");
  const json listed = CallRunningAgent("MappingService/ListMappings");
  ASSERT_TRUE(listed.contains("result") && listed["result"].size() == 1) << listed.dump();
  EXPECT_EQ(listed["result"][0]["name"], "Invoices");
  EXPECT_EQ(listed["result"][0]["id"], created["result"]);
  EXPECT_TRUE(State().PendingVersion.empty());
  EXPECT_TRUE(State().Failures.empty());
  EXPECT_EQ(Log().find("previous update did not take effect"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(home_ / ".local/opt/tarvel-sync-agent.previous"));
}

TEST_F(UpdateTest, AReleaseThatDoesNotTakeEffectCountsAFailureAtTheNextStart) {
  Publish();

  testutil::ChildProcess agent(
      {.argv = {AGENT_PATH}, .env = Env(), .output = (dir_.path() / "agent.out").string()});
  ASSERT_EQ(ExitStatusWithin(agent, "the agent in update mode", kUpdateStep), 0);
  const std::string out = ReadAll(dir_.path() / "agent.out");
  EXPECT_NE(out.find("tarvel-sync-agent: updating to 0.1.3: 100%"), std::string::npos) << out;
  EXPECT_NE(Log().find("msg=\"update available\" current=0.1.2 available=0.1.3"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("msg=\"launching installer\" version=0.1.3"), std::string::npos) << Log();

  // The installer installs and starts the new agent, which finds that the
  // version it was promised is not the one it is (this release holds 0.1.2).
  const fs::path setup_log = home_ / ".local/state/tarvel-sync-agent/setup.log";
  ASSERT_TRUE(Patiently("\"started\" in " + setup_log.string(),
                        [&] { return ReadAll(setup_log).find("started") != std::string::npos; }));
  const fs::path installed = home_ / ".local/opt/tarvel-sync-agent/bin/tarvel-sync-agent";
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(home_ / ".local/opt/tarvel-sync-agent.previous"));
  const std::string entry = ReadAll(home_ / ".local/share/applications/tarvel-sync-agent.desktop");
  EXPECT_NE(entry.find("Exec=\"" + installed.string() + "\""), std::string::npos) << entry;
  ASSERT_TRUE(Patiently("\"previous update did not take effect\" in the agent's log", [&] {
    return Log().find("msg=\"previous update did not take effect\" version=0.1.3") !=
           std::string::npos;
  }));
  ASSERT_TRUE(Patiently("the started agent's bridge", [&] {
    return Log().find("msg=\"ui bridge: serving\"") != std::string::npos;
  }));
  EXPECT_EQ(State().Failures["0.1.3"].Count, 1);
  EXPECT_TRUE(State().PendingVersion.empty());
  // The staged download is gone once the agent starts normally.
  EXPECT_FALSE(fs::exists(DataDir() / "update"));
}

TEST_F(UpdateTest, AWronglySignedReleaseIsRefusedAndTheAgentStartsAgain) {
  Publish();
  // Signed by a key the agent does not pin.
  const fs::path other_key = dir_.path() / "other.pem";
  ASSERT_TRUE(RunToEnd({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", other_key.string()},
                       dir_.path() / "genpkey.out"));
  ASSERT_TRUE(RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-sign", other_key.string(), "-out",
                        (releases_ / "setup.run.sig").string(), (releases_ / "setup.run").string()},
                       dir_.path() / "sign.out"));

  testutil::ChildProcess agent(
      {.argv = {AGENT_PATH}, .env = Env(), .output = (dir_.path() / "agent.out").string()});
  ASSERT_EQ(ExitStatusWithin(agent, "the agent in update mode", kUpdateStep), 0);
  EXPECT_NE(ReadAll(dir_.path() / "agent.out").find("tarvel-sync-agent: update to 0.1.3 failed"),
            std::string::npos);
  EXPECT_NE(Log().find("msg=\"download update\" version=0.1.3 error=\"artifact signature does "
                       "not verify against any pinned key\""),
            std::string::npos)
      << Log();
  // The same version starts again, and this time starts normally: the last
  // check is recent.
  ASSERT_TRUE(Patiently("the relaunched agent's bridge", [&] {
    return Log().find("msg=\"ui bridge: serving\"") != std::string::npos;
  }));
  EXPECT_EQ(State().Failures["0.1.3"].Count, 1);
  EXPECT_FALSE(fs::exists(DataDir() / "update"));
  EXPECT_FALSE(fs::exists(home_ / ".local/opt/tarvel-sync-agent"));
}

TEST_F(UpdateTest, AManifestChangedAfterSigningIsRefusedAndNothingIsFetched) {
  Publish();
  // The signed text, served as another version.
  std::string manifest = ReadAll(releases_ / "latest.json");
  manifest.replace(manifest.find("\"0.1.3\""), 7, "\"9.9.9\"");
  std::ofstream(releases_ / "latest.json", std::ios::trunc) << manifest;

  testutil::ChildProcess agent(
      {.argv = {AGENT_PATH}, .env = Env(), .output = (dir_.path() / "agent.out").string()});
  // Not an update: the agent starts normally.
  ASSERT_TRUE(Patiently("the agent's bridge", [&] {
    return Log().find("msg=\"ui bridge: serving\"") != std::string::npos;
  }));
  EXPECT_NE(Log().find("msg=\"update check skipped\" error=\"manifest signature does not verify "
                       "against any pinned key\""),
            std::string::npos);
  EXPECT_EQ(host_->Requests("setup.run"), 0);
  EXPECT_EQ(host_->Requests("setup.run.sig"), 0);
  EXPECT_EQ(StopWithin(agent, SIGTERM, "the agent"), 0);
  EXPECT_TRUE(State().Failures.empty());
}

TEST_F(UpdateTest, TerminationEndsAnEndlessDownloadAndStartsNothing) {
  // A correctly signed release whose installer never stops coming.
  Publish();
  host_->MakeEndless("setup.run");
  testutil::ChildProcess agent(
      {.argv = {AGENT_PATH}, .env = Env(), .output = (dir_.path() / "agent.out").string()});
  const fs::path partial = DataDir() / "update/0.1.3/setup.run";
  ASSERT_TRUE(Patiently("the installer's first bytes in " + partial.string(), [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return !ec && size > 0;
  }));

  // Promptly, whatever was left to download: the endless body would keep it
  // busy for the download's full 600 s. The bound leaves room for a loaded
  // machine; the time it took is printed for the record.
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(StopWithin(agent, SIGTERM, "the agent in update mode", 15s), 0);
  std::cerr << "update mode ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - signalled)
                   .count()
            << " ms after SIGTERM\n";
  EXPECT_NE(Log().find("msg=\"update cancelled\" version=0.1.3"), std::string::npos);
  EXPECT_FALSE(fs::exists(DataDir() / "update"));
  // Nothing verified, started or started again, and nothing counted.
  EXPECT_EQ(host_->Requests("setup.run.sig"), 0);
  EXPECT_EQ(Log().find("launching installer"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".local/state/tarvel-sync-agent/setup.log"));
  EXPECT_TRUE(ProcessesOfThisHome().empty());
  EXPECT_TRUE(State().Failures.empty());
  EXPECT_TRUE(State().PendingVersion.empty());
}

}  // namespace
}  // namespace tarvel::e2e
