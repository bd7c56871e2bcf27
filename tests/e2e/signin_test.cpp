// The agent as a user runs it, across processes: the agent binary in
// headless mode against the development server binary, a stand-in browser
// that answers the consent page, and this test in the role of the front end,
// which reaches the agent only through the UI bridge's HTTP API. Runs inside
// a private D-Bus session with its own gnome-keyring (keyring_test.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "secrets/keyring_store.h"
#include "tests/e2e/e2e_util.h"
#include "testutil/child_process.h"
#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace tarvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPatience = 60s;

// An event stream as the front end reads it, collected by a thread.
class EventStream : public base::BodySink {
 public:
  EventStream(std::shared_ptr<base::HttpClient> http, const std::string& url,
              const std::string& session)
      : scope_(base::WithCancel(base::Context::Background())) {
    base::HttpRequest req{.url = url + "api/events", .headers = {{"X-Tarvel-Session", session}}};
    done_ = std::async(std::launch::async,
                       [this, http, req] { return http->Do(scope_.ctx, req, *this); });
  }
  ~EventStream() override {
    scope_.cancel();
    done_.wait();
  }

  base::Status Write(std::string_view chunk) override {
    {
      std::lock_guard lock(mu_);
      text_ += chunk;
    }
    cv_.notify_all();
    return {};
  }

  // The data of every event with that name so far.
  std::vector<json> Events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    const std::regex event("event: " + name + "\ndata: ([^\n]*)\n");
    for (std::sregex_iterator it(text_.begin(), text_.end(), event), end; it != end; ++it) {
      out.push_back(json::parse((*it)[1].str(), nullptr, false));
    }
    return out;
  }

  // Whether the server has taken the stream on: only events sent after that
  // reach it.
  bool WaitConnected() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kPatience,
                     [&] { return text_.find(": connected") != std::string::npos; })) {
      return true;
    }
    ADD_FAILURE() << "gave up after " << kPatience.count()
                  << " s waiting for the event stream's \": connected\"; it sent: " << text_;
    return false;
  }

  // Waits for an "auth:changed" event whose state is `state`; its data.
  std::optional<json> WaitForAuth(const std::string& state) {
    std::optional<json> found;
    const ::testing::AssertionResult seen =
        WaitUntil("an auth:changed event with state " + state, [&] {
          for (const json& e : Events("auth:changed")) {
            if (e.value("state", "") == state) found = e;
          }
          return found.has_value();
        });
    if (!seen) {
      std::lock_guard lock(mu_);
      ADD_FAILURE() << seen.message() << "; the stream sent: " << text_;
    }
    return found;
  }

 private:
  base::CancelableContext scope_;
  std::future<base::Result<base::HttpResponse>> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"server", "data", "source"}) fs::create_directories(dir_.path() / d);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    const std::string server_log = dir_.Join("server.log");
    server_ = std::make_unique<testutil::ChildProcess>(testutil::ChildOptions{
        .argv = {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--data", dir_.Join("server")},
        .output = server_log});
    ASSERT_TRUE(server_->Started());
    server_url_ = WaitForLine(server_log, "serving (http://127\\.0\\.0\\.1:[0-9]+)");
    ASSERT_FALSE(server_url_.empty()) << ReadAll(server_log);
  }

  void TearDown() override {
    agent_.reset();
    PrintFilesIfFailed({LogPath(), agent_out_, dir_.Join("server.log"), browser_log_});
    // Nothing secret may reach the log: not the launch token, not the session
    // secret, not a refresh token seen in the keyring.
    const std::string log = ReadAll(LogPath());
    for (const std::string& secret : secrets_seen_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
  }

  std::string LogPath() const { return dir_.Join("data/Tarvel/SyncAgent/logs/agent.log"); }

  testutil::ChildOptions AgentOptions(std::map<std::string, std::string> env = {}) {
    env.merge(std::map<std::string, std::string>{{"XDG_DATA_HOME", dir_.Join("data")},
                                                 {"XDG_RUNTIME_DIR", runtime_dir_},
                                                 {"TARVEL_SYNC_HEADLESS", "1"},
                                                 {"TARVEL_SYNC_RELAUNCH", ""},
                                                 {"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""},
                                                 {"BROWSER", BROWSER_PATH},
                                                 {"TARVEL_E2E_BROWSER_LOG", browser_log_}});
    return {.argv = {AGENT_PATH}, .env = std::move(env), .output = agent_out_};
  }

  // Starts the agent and opens its launch address as a browser would.
  void StartAgent(std::map<std::string, std::string> env = {}) {
    fs::remove(agent_out_);
    agent_ = std::make_unique<testutil::ChildProcess>(AgentOptions(std::move(env)));
    ASSERT_TRUE(agent_->Started());
    const std::string launch =
        WaitForLine(agent_out_, "(http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9A-Za-z_-]+)");
    ASSERT_FALSE(launch.empty()) << ReadAll(agent_out_) << ReadAll(LogPath());
    auto session = OpenBridgeSession(*http_, launch);
    ASSERT_TRUE(session) << session.error().Message() << "\n" << ReadAll(LogPath());
    ui_url_ = session->ui_url;
    port_ = session->port;
    secrets_seen_.push_back(session->token);
    session_ = session->secret;
    secrets_seen_.push_back(session_);
    events_ = std::make_unique<EventStream>(http_, ui_url_, session_);
    ASSERT_TRUE(events_->WaitConnected());
  }

  int StopAgent() {
    events_.reset();
    return StopWithin(*agent_, SIGTERM, "the agent");
  }

  // One bound-method call as the front end makes it: (status, answer).
  std::pair<int, json> Call(const std::string& method, const json& args = json::array()) {
    base::HttpRequest req{.method = "POST",
                          .url = ui_url_ + "api/call/" + method,
                          .headers = {{"X-Tarvel-Session", session_},
                                      {"X-Tarvel-Request", "1"},
                                      {"Content-Type", "application/json"}},
                          .body = args.dump()};
    auto scope = base::WithTimeout(base::Context::Background(), kPatience);
    auto res = http_->Do(scope.ctx, req);
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  json DevState() {
    auto scope = base::WithTimeout(base::Context::Background(), kPatience);
    auto res = http_->Do(scope.ctx, base::HttpRequest{.url = server_url_ + "/_dev/state"});
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  std::vector<std::string> BrowserLog() {
    std::vector<std::string> lines;
    std::ifstream in(browser_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Signs in through the browser and waits for the outcome's event.
  std::optional<json> SignIn(const std::string& expected_state) {
    auto [status, answer] = Call("AuthService/BeginLogin", json::array({server_url_}));
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_TRUE(events_->WaitForAuth("logging_in"));
    return events_->WaitForAuth(expected_state);
  }

  testutil::TempDir dir_;
  const std::string runtime_dir_ = dir_.Join("runtime");
  const std::string agent_out_ = dir_.Join("agent.out");
  const std::string browser_log_ = dir_.Join("browser.log");
  std::unique_ptr<testutil::ChildProcess> server_;
  std::string server_url_;
  std::unique_ptr<testutil::ChildProcess> agent_;
  std::string ui_url_;
  int port_ = 0;
  std::string session_;
  std::unique_ptr<EventStream> events_;
  std::shared_ptr<base::HttpClient> http_ = base::HttpClient::Create();
  std::vector<std::string> secrets_seen_;
};

TEST_F(SignInTest, DeniedConsentIsReportedAndLeavesTheAgentSignedOut) {
  StartAgent({{"TARVEL_E2E_CONSENT", "deny"}});
  std::optional<json> final_state = SignIn("logged_out");
  ASSERT_TRUE(final_state);
  EXPECT_EQ((*final_state)["detail"], "consent was denied in the browser (access_denied)");
  EXPECT_EQ((*final_state)["serverUrl"], server_url_);
  EXPECT_EQ(BrowserLog(), std::vector<std::string>{"200 Sign-in cancelled"});
  auto [status, state] = Call("AuthService/GetAuthState");
  EXPECT_EQ(state["result"]["state"], "logged_out");
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SignInTest, SignInSyncRestartAndSignOut) {
  // A stray callback with a forged state gets its 400 page; the sign-in
  // waits on and completes with the real one.
  StartAgent({{"TARVEL_E2E_WRONG_STATE_FIRST", "1"}});
  std::optional<json> signed_in = SignIn("logged_in");
  ASSERT_TRUE(signed_in) << ReadAll(LogPath());
  EXPECT_EQ((*signed_in)["detail"], "");
  EXPECT_EQ(BrowserLog(),
            (std::vector<std::string>{"400 Unexpected sign-in response", "200 Signed in"}));
  auto refresh = secrets::NewKeyringStore()->Get(secrets::kRefreshTokenKey);
  ASSERT_TRUE(refresh) << refresh.error().Message();
  secrets_seen_.push_back(*refresh);

  // A mapping into a folder that takes documents; files dropped into the
  // source arrive on the server once they have been still for the stable
  // time (30 s for a new mapping).
  const std::string source = dir_.Join("source");
  auto [created, id] =
      Call("MappingService/CreateMapping", json::array({"Invoices", source, 3, "Invoices"}));
  ASSERT_EQ(created, 200) << id.dump();
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                                    {"sub/b.pdf", std::string(200000, 'b')}};
  for (const auto& [rel, content] : files) {
    fs::create_directories((fs::path(source) / rel).parent_path());
    std::ofstream(fs::path(source) / rel, std::ios::binary) << content;
  }
  Call("MappingService/ScanNow", json::array({id["result"]}));
  std::this_thread::sleep_for(31s);
  ASSERT_TRUE(WaitUntil(
      "both files stored on the server",
      [&] {
        Call("MappingService/ScanNow", json::array({id["result"]}));
        return DevState()["documents"].size() == files.size();
      },
      90s))
      << DevState().dump();
  const json stored = DevState();
  for (const json& doc : stored["documents"]) {
    const std::string rel = doc["relative_path"];
    EXPECT_EQ(doc["sha256"], uploader::SHA256Hex(files.at(rel))) << rel;
  }
  ASSERT_TRUE(WaitUntil("a mapping:status-changed event: idle, nothing pending", [&] {
    for (const json& s : events_->Events("mapping:status-changed")) {
      if (s.value("mappingId", 0) == id["result"] && s.value("state", "") == "idle" &&
          s.value("pendingFiles", -1) == 0) {
        return true;
      }
    }
    return false;
  }));

  // A second instance leaves at once; one started by an update waits for
  // the lock instead.
  testutil::ChildProcess second(AgentOptions());
  EXPECT_EQ(ExitStatusWithin(second, "a second instance"), 0);
  EXPECT_NE(ReadAll(LogPath()).find("another instance is already running"), std::string::npos);
  testutil::ChildOptions relaunch_options = AgentOptions({{"TARVEL_SYNC_RELAUNCH", "1"}});
  relaunch_options.output = dir_.Join("relaunch.out");
  testutil::ChildProcess relaunched(relaunch_options);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(relaunched.Running());
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_FALSE(
      WaitForLine(relaunch_options.output, "(http://127\\.0\\.0\\.1:[0-9]+/\\?token=)").empty());
  EXPECT_EQ(StopWithin(relaunched, SIGTERM, "the relaunched agent"), 0);

  // A restart comes back signed in from the stored refresh token.
  StartAgent();
  auto [status, state] = Call("AuthService/GetAuthState");
  EXPECT_EQ(state["result"]["state"], "logged_in") << state.dump();

  // Signing out revokes the refresh token on the server and leaves no
  // secret in the store.
  const int64_t revocations = DevState()["counters"]["revocations"];
  auto [logged_out, answer] = Call("AuthService/Logout");
  EXPECT_EQ(logged_out, 200) << answer.dump();
  EXPECT_TRUE(events_->WaitForAuth("logged_out"));
  EXPECT_EQ(DevState()["counters"]["revocations"], revocations + 1);
  EXPECT_EQ(DevState()["active_grants"], 0);
  auto gone = secrets::NewKeyringStore()->Get(secrets::kRefreshTokenKey);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), secrets::kErrNotFound)) << gone.error().Message();
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace tarvel::e2e
