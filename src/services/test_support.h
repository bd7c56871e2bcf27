#ifndef TARVEL_SERVICES_TEST_SUPPORT_H_
#define TARVEL_SERVICES_TEST_SUPPORT_H_

// Test-only: the agent's App against the development server (AppTest), a
// recorder of front-end events, and a stand-in for the user's browser that
// signs in over real HTTP.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/test_fixture.h"
#include "base/http_client.h"
#include "services/auth_service.h"
#include "testutil/scoped_env.h"

namespace tarvel::services::testing {

// Collects the events the services emit.
class EventLog {
 public:
  using Event = std::pair<std::string, nlohmann::ordered_json>;

  AuthService::EmitFunc Emitter();
  std::vector<Event> Events() const;
  // Waits (up to 20 seconds of real time) until `count` events arrived.
  bool WaitFor(size_t count) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
};

// The "auth:changed" event with this payload.
EventLog::Event AuthChanged(const std::string& state, const std::string& server_url,
                            const std::string& detail, const std::string& sign_in_url = "");

// Plays the user's browser: opened on the authorization address, it loads
// the development server's consent page with the project's HTTP client,
// answers it as the user would, and then visits the loopback callback the
// server redirects to. Each opening is handled on a thread of its own, as a
// browser tab would be.
class TestBrowser {
 public:
  enum class Consent { kApprove, kDeny };

  // One page the browser ended on.
  struct Page {
    std::string url;
    int status = 0;
    std::string body;
    std::string content_type;
    std::string referrer_policy;
  };

  // Given the callback address the server redirected to, the addresses to
  // visit, in order. The default visits just that one.
  using Script = std::function<std::vector<std::string>(const std::string& callback)>;

  TestBrowser();
  // Waits for the visits in progress.
  ~TestBrowser();

  // Set before the browser is opened.
  void set_consent(Consent consent) { consent_ = consent; }
  void set_script(Script script) { script_ = std::move(script); }
  // false: the address is only recorded, as by a browser the user ignores;
  // Visit answers it later.
  void set_visits(bool visits) { visits_ = visits; }
  // true: every visit is done before opening returns, so all callbacks are
  // answered before the sign-in starts waiting for them (a user faster than
  // the agent).
  void set_before_return(bool before_return) { beforeReturn_ = before_return; }

  AuthService::OpenBrowserFunc Opener();
  // Waits until every tab opened so far is done.
  void WaitForTabs();
  // Answers the consent page of `authorize_url` and visits the callbacks.
  void Visit(const std::string& authorize_url);

  std::vector<std::string> Opened() const;
  // Waits (up to 20 seconds of real time) until `count` addresses were opened.
  bool WaitForOpened(size_t count) const;
  std::vector<Page> Pages() const;

 private:
  Page Get(const std::string& url);

  std::shared_ptr<base::HttpClient> hc_ = base::HttpClient::Create();
  Consent consent_ = Consent::kApprove;
  Script script_;
  bool visits_ = true;
  bool beforeReturn_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable opened_cv_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::vector<Page> pages_;          // guarded by mu_
  std::vector<std::thread> tabs_;    // guarded by mu_
};

// The callback address with query parameters set (or removed, for nullopt).
std::string WithParams(const std::string& url,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& set);
// One query parameter of `url`; "" when missing.
std::string Param(const std::string& url, const std::string& name);

// A booted agent, signed out, with the services' helpers. The desktop's
// configuration folder (autostart entries) is one of the test's own.
class ServicesTest : public app::testing::AppTest {
 protected:
  void SetUp() override;

  // $XDG_CONFIG_HOME during the test; created by the first write into it.
  const std::string config_home_ = dir_.Join("config");
  testutil::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_};

  // Log records at `level` ("ERROR", "WARN", ...) captured so far.
  std::vector<std::string> LogLines(const std::string& level) const;
  // Requests the server counted for "METHOD /path".
  int64_t Requests(const std::string& route) const;
};

}  // namespace tarvel::services::testing

#endif  // TARVEL_SERVICES_TEST_SUPPORT_H_
