/*
 * Drives AuthService end to end against the development server with a scripted test browser that
 * opens the sign-in address and visits the loopback callback. Each test reads the emitted
 * auth:changed events, the pages the callback served, the error log and the server's counters to
 * check how a sign-in or sign-out ended. A sign-in that begins successfully emits logging_in and
 * then one final state, which is why the helpers wait for two events.
 */
#include "services/auth_service.h"

#include <gtest/gtest.h>

#include "platform/process_info.h"
#include "secrets/memory_store.h"
#include "services/test_support.h"
#include "testutil/loopback_server.h"

namespace tarvel::services {
namespace {

using namespace std::chrono_literals;
using testing::AuthChanged;
using testing::EventLog;
using testing::Param;
using testing::TestBrowser;
using testing::WithParams;
using Page = TestBrowser::Page;

// The whole page the callback answers a successful sign-in with.
constexpr char kSignedInPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Signed in</title><body "
    "style=\"font:16px system-ui;margin:4rem auto;max-width:32rem;text-align:center\"><h1 "
    "style=\"font-size:1.25rem\">Signed in</h1><p>You can close this tab and return to the sync "
    "agent.</p></body>";

// The fixture adds a SystemService over the test app, so that sign-out tests can watch its cached
// identity being forgotten.
class AuthServiceTest : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    system_ = std::make_shared<SystemService>(app_);
  }

  // The default wait of zero makes the service fall back to kDefaultCallbackWait.
  std::unique_ptr<AuthService> NewService(TestBrowser& browser, base::Duration wait = {}) {
    return std::make_unique<AuthService>(app_, AuthService::Options{.Emit = events_.Emitter(),
                                                                    .System = system_,
                                                                    .openBrowser = browser.Opener(),
                                                                    .callbackWait = wait});
  }

  // Starts a sign-in to the development server and waits for its end.
  void SignInThrough(AuthService& auth) {
    // The two events are logging_in from BeginLogin and the worker's final state.
    base::Status begun = auth.BeginLogin(ctx_, server_->BaseURL());
    ASSERT_TRUE(begun) << begun.error().Message();
    ASSERT_TRUE(events_.WaitFor(2));
  }

  // The title and message of a page, as its HTML shows them.
  static void ExpectPage(const Page& page, int status, const std::string& title,
                         const std::string& message) {
    // Matches the title and the heading-plus-paragraph pair as substrings, so the rest of the
    // page's markup may change without breaking these checks; the headers are checked exactly.
    EXPECT_EQ(page.status, status) << page.url;
    EXPECT_NE(page.body.find("<title>" + title + "</title>"), std::string::npos) << page.body;
    EXPECT_NE(
        page.body.find("<h1 style=\"font-size:1.25rem\">" + title + "</h1><p>" + message + "</p>"),
        std::string::npos)
        << page.body;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.referrer_policy, "no-referrer");
  }

  std::string Base() const { return server_->BaseURL(); }

  EventLog events_;
  std::shared_ptr<SystemService> system_;
};

TEST_F(AuthServiceTest, SignsInThroughTheBrowserAndStartsTheEngine) {
  // A local mapping exists before sign-in, so that EngineRuns can confirm the engine was started
  // after login.
  int64_t mapping_id = AddLocalMapping(7);
  TestBrowser browser;
  auto auth = NewService(browser);

  ASSERT_NO_FATAL_FAILURE(SignInThrough(*auth));
  browser.WaitForTabs();

  ASSERT_EQ(browser.Opened().size(), 1u);
  // The logging_in event carries the exact address the browser opened; the final event carries
  // none.
  EXPECT_EQ(events_.Events(),
            (std::vector{AuthChanged("logging_in", Base(), "", browser.Opened()[0]),
                         AuthChanged("logged_in", Base(), "")}));
  // After the sign-in the service reports the app's own state again, with no sign-in address.
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logged_in", Base(), ""}));
  std::vector<Page> pages = browser.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].body, kSignedInPage);
  EXPECT_EQ(pages[0].referrer_policy, "no-referrer");

  // The browser was sent to the server's authorization page with a loopback
  // redirect that is gone now that the sign-in ended.
  std::vector<std::string> opened = browser.Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(Base() + "/oauth/authorize?")) << opened[0];
  std::string redirect = Param(opened[0], "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/oauth/callback")) << redirect;
  // A request to the redirect now fails to connect, because the listener closed when the sign-in
  // ended.
  EXPECT_FALSE(base::HttpClient::Create()->Do(ctx_, base::HttpRequest{.url = redirect}));

  // Signed in: device registered with this build's platform and version,
  // refresh token stored, engine running.
  EXPECT_TRUE(StoredRefreshToken());
  auto device = app_->API()->GetDeviceMe(ctx_);
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_EQ(device->Name, platform::HostName().value_or("unknown"));
  EXPECT_EQ(device->Platform, "linux");
  EXPECT_EQ(device->AppVersion, "0.1.2");
  EXPECT_TRUE(EngineRuns(mapping_id));
  // Exactly one authorization_code grant was requested: the code was exchanged once.
  EXPECT_EQ(server_->State().counters.token_requests["authorization_code"], 1);
  // A successful sign-in writes no ERROR lines to the log.
  EXPECT_TRUE(LogLines("ERROR").empty());
}

TEST_F(AuthServiceTest, DeniedConsentEndsSignedOutWithTheReason) {
  TestBrowser browser;
  // The browser answers the callback with access_denied instead of a code.
  browser.set_consent(TestBrowser::Consent::kDeny);
  auto auth = NewService(browser);

  ASSERT_NO_FATAL_FAILURE(SignInThrough(*auth));
  browser.WaitForTabs();

  const std::string reason = "consent was denied in the browser (access_denied)";
  ASSERT_EQ(browser.Opened().size(), 1u);
  EXPECT_EQ(events_.Events(),
            (std::vector{AuthChanged("logging_in", Base(), "", browser.Opened()[0]),
                         AuthChanged("logged_out", Base(), reason)}));
  std::vector<Page> pages = browser.Pages();
  ASSERT_EQ(pages.size(), 1u);
  // The callback still answers 200, with a cancellation page that names the error code.
  ExpectPage(pages[0], 200, "Sign-in cancelled", "access_denied");
  std::vector<std::string> errors = LogLines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("msg=\"login failed\" server=" + Base() + " error=\"" + reason + "\""),
            std::string::npos)
      << errors[0];
  EXPECT_FALSE(StoredRefreshToken());
  // No authorization code was ever exchanged, so no tokens were stored.
  EXPECT_EQ(server_->State().counters.token_requests.count("authorization_code"), 0u);
}

// Each case scripts what the browser requests at the callback, then checks every page served in
// order and the sign-in's final event.
TEST_F(AuthServiceTest, CallbackAnswers) {
  struct Expected {
    int status;
    std::string title;
    std::string message;
  };
  struct Case {
    std::string name;
    TestBrowser::Script script;
    std::vector<Expected> pages;
    std::string state;   // final sign-in state
    std::string detail;  // its detail
  };
  const Expected signed_in{200, "Signed in",
                           "You can close this tab and return to the sync agent."};
  const Expected unexpected{400, "Unexpected sign-in response",
                            "This response did not come from the sign-in that is in progress."};
  const std::vector<Case> cases = {
      {"wrong state, then the right one",
       [](const std::string& cb) {
         // A forged state gets a 400 page and does not end the sign-in; the correct callback that
         // follows still signs in.
         return std::vector{WithParams(cb, {{"state", "forged"}}), cb};
       },
       {unexpected, signed_in},
       "logged_in",
       ""},
      {"no state, then the right one",
       [](const std::string& cb) {
         return std::vector{WithParams(cb, {{"state", std::nullopt}}), cb};
       },
       {unexpected, signed_in},
       "logged_in",
       ""},
      {"another path, then the callback",
       [](const std::string& cb) {
         std::string other = cb;
         // 15 is the length of "/oauth/callback", so only the path changes, and the listener
         // answers that request with a 404.
         other.replace(other.find("/oauth/callback"), 15, "/favicon.ico");
         return std::vector{other, cb};
       },
       {{404, "", ""}, signed_in},
       "logged_in",
       ""},
      {"two correct answers: the first one's code is used",
       [](const std::string& cb) {
         // Only the first accepted answer is used; the second still gets the success page but its
         // code is ignored.
         return std::vector{cb, WithParams(cb, {{"code", "not-a-code"}})};
       },
       {signed_in, signed_in},
       "logged_in",
       ""},
      {"two correct answers: the first one's bad code is used",
       [](const std::string& cb) {
         // The same rule with the bad code first: its exchange fails with invalid_grant even
         // though a good code followed.
         return std::vector{WithParams(cb, {{"code", "not-a-code"}}), cb};
       },
       {signed_in, signed_in},
       "logged_out",
       "token exchange: oauth error: invalid_grant"},
      {"both error and code",
       [](const std::string& cb) {
         // The error wins over the code still present in the callback; the page shows the
         // description, and the detail combines description and error.
         return std::vector{
             WithParams(cb, {{"error", "server_error"}, {"error_description", "try later"}})};
       },
       {{200, "Sign-in cancelled", "try later"}},
       "logged_out",
       "the server refused authorization: try later (server_error)"},
      {"error without a description",
       [](const std::string& cb) {
         return std::vector{WithParams(cb, {{"code", std::nullopt}, {"error", "access_denied"}})};
       },
       {{200, "Sign-in cancelled", "access_denied"}},
       "logged_out",
       "consent was denied in the browser (access_denied)"},
      {"markup in the answer is escaped",
       [](const std::string& cb) {
         // The page escapes the description's markup, while the detail stored in the state keeps
         // it unescaped.
         return std::vector{WithParams(
             cb, {{"error", "<x>"}, {"error_description", "<b>Tom & Jerry's \"plan\"</b>"}})};
       },
       {{200, "Sign-in cancelled", "&lt;b&gt;Tom &amp; Jerry&#39;s &#34;plan&#34;&lt;/b&gt;"}},
       "logged_out",
       "the server refused authorization: <b>Tom & Jerry's \"plan\"</b> (<x>)"},
      {"no code",
       [](const std::string& cb) {
         // A callback with neither code nor error gets a 400 failure page and ends the sign-in.
         return std::vector{WithParams(cb, {{"code", std::nullopt}})};
       },
       {{400, "Sign-in failed", "The server did not return an authorization code."}},
       "logged_out",
       "authorization response carried no code"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewRun(i);
    // Each case boots its own app, so one case's sign-in leaves nothing behind for the next.
    ASSERT_NO_FATAL_FAILURE(BootOK());
    EventLog events;
    TestBrowser browser;
    browser.set_script(c.script);
    // Every answer arrives while the sign-in still listens.
    browser.set_before_return(true);
    AuthService auth(app_, {.Emit = events.Emitter(), .openBrowser = browser.Opener()});

    ASSERT_TRUE(auth.BeginLogin(ctx_, Base()));
    ASSERT_TRUE(events.WaitFor(2));
    browser.WaitForTabs();

    // Only the last event is checked, the final state; the first is always the logging_in event.
    EXPECT_EQ(events.Events().back(), AuthChanged(c.state, Base(), c.detail));
    std::vector<Page> pages = browser.Pages();
    ASSERT_EQ(pages.size(), c.pages.size());
    for (size_t p = 0; p < pages.size(); ++p) {
      // 404 pages are checked only for status and referrer policy; the others also for title and
      // message.
      if (c.pages[p].status == 404) {
        EXPECT_EQ(pages[p].status, 404);
        EXPECT_EQ(pages[p].referrer_policy, "no-referrer");
        continue;
      }
      ExpectPage(pages[p], c.pages[p].status, c.pages[p].title, c.pages[p].message);
    }
  }
}

TEST_F(AuthServiceTest, NoAnswerInTimeEndsTheSignInAndClosesThePort) {
  TestBrowser browser;
  browser.set_visits(false);
  // A 200ms wait lets the timeout path run without waiting out the default 180 seconds.
  auto auth = NewService(browser, 200ms);

  ASSERT_NO_FATAL_FAILURE(SignInThrough(*auth));

  // The deadline is reported with its own message rather than the context's error.
  EXPECT_EQ(events_.Events().back(),
            AuthChanged("logged_out", Base(), "sign-in timed out waiting for the browser"));
  ASSERT_EQ(browser.Opened().size(), 1u);
  std::string redirect = Param(browser.Opened()[0], "redirect_uri");
  auto answer = base::HttpClient::Create()->Do(
      ctx_, base::HttpRequest{.url = WithParams(redirect, {{"code", "late"}})});
  // The late callback cannot connect at all, because the port closed when the sign-in timed out.
  ASSERT_FALSE(answer) << answer->status;
  EXPECT_NE(answer.error().Message().find("Couldn't connect"), std::string::npos)
      << answer.error().Message();
}

TEST_F(AuthServiceTest, ASecondSignInWaitsForTheFirstToEnd) {
  TestBrowser browser;
  browser.set_visits(false);
  auto auth = NewService(browser);
  // A stale detail that GetAuthState must hide while the sign-in runs.
  app_->SetAuthDetail("an earlier failure");

  ASSERT_TRUE(auth->BeginLogin(ctx_, Base()));
  ASSERT_TRUE(browser.WaitForOpened(1));
  // Rejected at the gate: no second browser tab, no event, and the running sign-in's address is
  // unchanged.
  base::Status second = auth->BeginLogin(ctx_, Base());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a sign-in is already in progress");
  const std::string sign_in_url = browser.Opened()[0];
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logging_in", Base(), "", sign_in_url}));
  // Only the first sign-in's logging_in event; the rejected attempt emitted nothing.
  EXPECT_EQ(events_.Events().size(), 1u);

  // The first one is undisturbed: the user answers it now.
  browser.Visit(sign_in_url);
  ASSERT_TRUE(events_.WaitFor(2));
  EXPECT_EQ(events_.Events(), (std::vector{AuthChanged("logging_in", Base(), "", sign_in_url),
                                           AuthChanged("logged_in", Base(), "")}));
  EXPECT_EQ(browser.Opened().size(), 1u);
}

TEST_F(AuthServiceTest, AddressesThatDoNotNormaliseChangeNothing) {
  // Normalisation errors are returned as they are, before any event is emitted or any tab opened.
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "enter the Tarvel server address"},
      {"ftp://files.example.com", "server address must be http or https, got \"ftp\""},
      {"http://example.com", "example.com must use https"},
  };
  TestBrowser browser;
  auto auth = NewService(browser);
  for (const auto& [address, message] : cases) {
    base::Status begun = auth->BeginLogin(ctx_, address);
    ASSERT_FALSE(begun) << address;
    EXPECT_EQ(begun.error().Message(), message);
  }
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logged_out", "", ""}));
  EXPECT_TRUE(browser.Opened().empty());
}

TEST_F(AuthServiceTest, AnUnreachableServerFailsAtOnceAndAllowsANewAttempt) {
  // A URL that refuses connections, so discovery fails at once rather than waiting out
  // kDiscoveryTimeout.
  const std::string nowhere = testutil::RefusingUrl();
  TestBrowser browser;
  auto auth = NewService(browser);

  base::Status begun = auth->BeginLogin(ctx_, nowhere);
  ASSERT_FALSE(begun);
  // The cause is wrapped: "cannot reach <url>: " followed by the failed discovery request and its
  // error.
  EXPECT_TRUE(begun.error().Message().starts_with("cannot reach " + nowhere + ": GET " + nowhere +
                                                  "/.well-known/oauth-authorization-server: "))
      << begun.error().Message();
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logged_out", "", ""}));

  // The gate was released on failure, so a new sign-in on the same service goes through.
  ASSERT_NO_FATAL_FAILURE(SignInThrough(*auth));
  EXPECT_EQ(events_.Events().back(), AuthChanged("logged_in", Base(), ""));
}

TEST_F(AuthServiceTest, FailuresAfterTheBrowserLeaveTheAgentSignedOut) {
  struct Case {
    std::string name;
    // Each fault makes the development server fail one request that comes after the browser step.
    std::function<void(devserver::Server&)> fault;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"code exchange refused",
       [](devserver::Server& s) {
         s.AddFault({.method = "POST", .path_prefix = "/oauth/token", .status = 503});
       },
       "token exchange: oauth error: Service Unavailable"},
      {"device registration refused",
       [](devserver::Server& s) {
         s.AddFault({.method = "POST",
                     .path_prefix = "/api/v1/sync/devices",
                     .status = 500,
                     .code = "ERR_INTERNAL",
                     .message = "disk full"});
       },
       "register device: remoteapi: 500 ERR_INTERNAL: disk full"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    cases[i].fault(*server_);
    EventLog events;
    TestBrowser browser;
    AuthService auth(app_, {.Emit = events.Emitter(), .openBrowser = browser.Opener()});

    ASSERT_TRUE(auth.BeginLogin(ctx_, Base()));
    ASSERT_TRUE(events.WaitFor(2));

    EXPECT_EQ(events.Events().back(), AuthChanged("logged_out", Base(), cases[i].detail));
    // Neither fault leaves a stored refresh token or an API client behind.
    EXPECT_FALSE(StoredRefreshToken());
    EXPECT_EQ(app_->API(), nullptr);
  }
}

TEST_F(AuthServiceTest, ABrowserThatCannotOpenFailsTheSignIn) {
  // The opener fails, so the worker ends before any callback wait, with the error prefixed by
  // "open browser".
  AuthService auth(app_, {.Emit = events_.Emitter(), .openBrowser = [](const std::string&) {
                            return base::Status(base::Fail("no display"));
                          }});
  ASSERT_TRUE(auth.BeginLogin(ctx_, Base()));
  ASSERT_TRUE(events_.WaitFor(2));
  EXPECT_EQ(events_.Events().back(), AuthChanged("logged_out", Base(), "open browser: no display"));
}

TEST_F(AuthServiceTest, AnEngineThatCannotStartLeavesTheSignInStanding) {
  // A stored mapping whose patterns do not decode: the engine cannot list
  // the mappings it should run.
  ExecSQL(
      "INSERT INTO sync_mappings (id, name, source_path, directory_id, remote_folder_name, "
      "exclude_patterns_json, created_at, updated_at) VALUES (9, 'bad', '/nowhere', 2, 'Finance', "
      "'not json', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  // The sign-in succeeds although the engine cannot start; the failure shows only in the log.
  TestBrowser browser;
  auto auth = NewService(browser);

  ASSERT_NO_FATAL_FAILURE(SignInThrough(*auth));

  EXPECT_EQ(events_.Events().back(), AuthChanged("logged_in", Base(), ""));
  std::vector<std::string> errors = LogLines("ERROR");
  ASSERT_FALSE(errors.empty());
  bool logged = false;
  for (const std::string& line : errors) {
    // Any ERROR line may carry the message, since other errors can be logged around the engine's
    // start.
    logged = logged || line.find("msg=\"start engine after login\" error=") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(errors);
}

TEST_F(AuthServiceTest, ShuttingDownEndsAWaitingSignIn) {
  TestBrowser browser;
  browser.set_visits(false);
  auto auth = NewService(browser);  // the full wait of 180 seconds

  ASSERT_TRUE(auth->BeginLogin(ctx_, Base()));
  ASSERT_TRUE(browser.WaitForOpened(1));
  // Destroying the service cancels life_; the waiting worker ends with "context canceled" and
  // emits its final event before the destructor returns.
  auth.reset();

  ASSERT_EQ(events_.Events().size(), 2u);
  EXPECT_EQ(events_.Events().back(), AuthChanged("logged_out", Base(), "context canceled"));
}

TEST_F(AuthServiceTest, CancelEndsAWaitingSignInAtOnceAndAllowsANewOne) {
  TestBrowser browser;
  browser.set_visits(false);
  auto auth = NewService(browser);  // the full wait of 180 seconds

  ASSERT_TRUE(auth->BeginLogin(ctx_, Base()));
  ASSERT_TRUE(browser.WaitForOpened(1)) << "the browser was never opened";
  const std::string sign_in_url = browser.Opened()[0];
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logging_in", Base(), "", sign_in_url}));

  // Returns only after the worker has ended and emitted, so the checks below need no waiting.
  auth->CancelLogin();

  // Ended and reported by the time CancelLogin returns.
  EXPECT_EQ(auth->GetAuthState(), (AuthState{"logged_out", Base(), "sign-in cancelled"}));
  EXPECT_EQ(events_.Events(), (std::vector{AuthChanged("logging_in", Base(), "", sign_in_url),
                                           AuthChanged("logged_out", Base(), "sign-in cancelled")}));
  std::string redirect = Param(sign_in_url, "redirect_uri");
  auto late = base::HttpClient::Create()->Do(
      ctx_, base::HttpRequest{.url = WithParams(redirect, {{"code", "late"}})});
  EXPECT_FALSE(late) << "the cancelled sign-in's listener still answers: " << late->status;

  // Nothing runs now: a second cancel changes nothing.
  auth->CancelLogin();
  EXPECT_EQ(events_.Events().size(), 2u);

  // A new sign-in starts and completes as usual.
  ASSERT_TRUE(auth->BeginLogin(ctx_, Base()));
  ASSERT_TRUE(browser.WaitForOpened(2)) << "the second sign-in did not open the browser";
  // A new state makes the second sign-in address differ from the first.
  EXPECT_NE(browser.Opened()[1], sign_in_url);
  browser.Visit(browser.Opened()[1]);
  ASSERT_TRUE(events_.WaitFor(4)) << "the second sign-in did not end";
  EXPECT_EQ(events_.Events().back(), AuthChanged("logged_in", Base(), ""));
  EXPECT_TRUE(StoredRefreshToken());
}

TEST_F(AuthServiceTest, AddressesWithoutASchemeAndPlainHttpBehindHttps) {
  // The development server speaks plain HTTP on 127.0.0.1.
  const std::string host_port = Base().substr(std::string_view("http://").size());
  struct Case {
    std::string typed;
    std::string error;  // empty: the sign-in starts
  };
  // Addresses without a scheme, with spaces and a trailing slash, or naming localhost all
  // normalise to plain http on this loopback server; https against it fails with the plain-HTTP
  // hint.
  const Case cases[] = {
      {host_port, ""},
      {"  " + host_port + "/  ", ""},
      {"localhost:" + host_port.substr(host_port.find(':') + 1), ""},
      {"https://" + host_port,
       "cannot reach https://" + host_port +
           ": it answers in plain HTTP, not HTTPS; type the address with http:// to use plain "
           "HTTP on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TestBrowser browser;
    browser.set_visits(false);
    auto auth = NewService(browser);
    base::Status begun = auth->BeginLogin(ctx_, c.typed);
    if (!c.error.empty()) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().Message(), c.error);
      EXPECT_EQ(auth->GetAuthState().State, "logged_out");
      continue;
    }
    ASSERT_TRUE(begun) << begun.error().Message();
    AuthState state = auth->GetAuthState();
    EXPECT_EQ(state.State, "logging_in");
    EXPECT_TRUE(state.ServerURL.starts_with("http://")) << state.ServerURL;
    ASSERT_TRUE(browser.WaitForOpened(1)) << "the browser was never opened";
    // Ends the sign-in, so its worker and listener do not outlive the case.
    auth->CancelLogin();
  }
}

TEST_F(AuthServiceTest, LogoutRevokesTheSessionAndForgetsTheIdentity) {
  // Signed in through the fixture, not AuthService, so Logout ends a session this service did not
  // start.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_EQ(system_->GetIdentity(ctx_).Email, "dev@tarvel.test");
  TestBrowser browser;
  auto auth = NewService(browser);

  base::Status out = auth->Logout(ctx_);
  ASSERT_TRUE(out) << out.error().Message();

  EXPECT_EQ(events_.Events(), (std::vector{AuthChanged("logged_out", Base(), "")}));
  EXPECT_FALSE(StoredRefreshToken());
  devserver::Snapshot state = server_->State();
  // Sign-out revoked the grant on the server, which now holds none.
  EXPECT_EQ(state.counters.revocations, 1);
  EXPECT_EQ(state.active_grants, 0);
  // Signed out, only a cached identity could still answer.
  EXPECT_EQ(system_->GetIdentity(ctx_).Email, "");
}

// A secret store whose deletions fail, as a locked keyring's would.
class UndeletableStore : public secrets::MemoryStore {
 public:
  // Every Delete fails, so sign-out fails when it tries to remove the stored secret.
  base::Status Delete(std::string_view) override { return base::Fail("keyring is locked"); }
};

TEST_F(AuthServiceTest, LogoutReportsTheNewStateEvenWhenSignOutFails) {
  // The app is booted again over the failing store, so that SignOut meets the failing Delete.
  app_.reset();
  auto booted = app::Bootstrap(data_dir_, std::make_shared<UndeletableStore>(), nullptr,
                               {.HC = hc_, .Clock = &clock_});
  ASSERT_TRUE(booted) << booted.error().Message();
  app_ = *booted;
  ASSERT_NO_FATAL_FAILURE(SignIn());
  auto system = std::make_shared<SystemService>(app_);
  ASSERT_EQ(system->GetIdentity(ctx_).Email, "dev@tarvel.test");
  AuthService auth(app_, {.Emit = events_.Emitter(), .System = system});

  base::Status out = auth.Logout(ctx_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "keyring is locked");
  // The logged_out event and the cleared identity happen despite the failure, and the store's
  // error is returned unchanged.
  EXPECT_EQ(events_.Events(), (std::vector{AuthChanged("logged_out", Base(), "")}));
  EXPECT_EQ(system->GetIdentity(ctx_).Email, "");
}

}  // namespace
}  // namespace tarvel::services
