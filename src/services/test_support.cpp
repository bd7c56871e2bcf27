/*
 * Helpers for the services tests. EventLog records emitted events and lets a test wait for a count
 * of them. TestBrowser stands in for the browser: it records opened URLs and can walk the consent
 * page, post a decision and fetch the redirect target. WithParams and Param edit and read query
 * strings, and ServicesTest boots the app and counts log lines and server requests. EventLog and
 * TestBrowser guard their lists with a mutex and signal a condition variable, so waits from other
 * threads end within 20 seconds.
 */
#include "services/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/url.h"

namespace tarvel::services::testing {

using namespace std::chrono_literals;

namespace {

// The text between `before` and the next double quote in `html`.
std::string Attribute(const std::string& html, const std::string& before) {
  // Returns empty when the marker is absent. When the closing quote is missing, npos minus the
  // offset makes substr take the rest of the text.
  size_t at = html.find(before);
  if (at == std::string::npos) return "";
  at += before.size();
  return html.substr(at, html.find('"', at) - at);
}

std::string HeaderOr(const base::HttpResponse& response, std::string_view name) {
  return response.Header(name).value_or("");
}

}  // namespace

AuthService::EmitFunc EventLog::Emitter() {
  return [this](std::string_view name, const nlohmann::ordered_json& payload) {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    // Notifying after the lock is released lets WaitFor wake without contending for mu_.
    cv_.notify_all();
  };
}

std::vector<EventLog::Event> EventLog::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool EventLog::WaitFor(size_t count) const {
  std::unique_lock lock(mu_);
  // Returns false if fewer than count events arrived within 20 seconds.
  return cv_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
}

EventLog::Event AuthChanged(const std::string& state, const std::string& server_url,
                            const std::string& detail, const std::string& sign_in_url) {
  return {
      kEventAuthChanged,
      ToJson(AuthState{
          .State = state, .ServerURL = server_url, .Detail = detail, .SignInURL = sign_in_url})};
}

TestBrowser::TestBrowser() = default;

// Joins every tab thread before the members those threads use are destroyed.
TestBrowser::~TestBrowser() { WaitForTabs(); }

void TestBrowser::WaitForTabs() {
  std::vector<std::thread> tabs;
  {
    std::lock_guard lock(mu_);
    // The threads are swapped out under the lock and joined outside it, because a running visit
    // takes mu_ to store its pages.
    tabs.swap(tabs_);
  }
  for (std::thread& tab : tabs) tab.join();
}

AuthService::OpenBrowserFunc TestBrowser::Opener() {
  return [this](const std::string& url) -> base::Status {
    {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      // By default each visit runs on its own thread and the opener returns at once. With
      // beforeReturn_, the visit finishes before the opener returns.
      if (visits_ && !beforeReturn_) tabs_.emplace_back([this, url] { Visit(url); });
    }
    opened_cv_.notify_all();
    if (visits_ && beforeReturn_) Visit(url);
    return {};
  };
}

void TestBrowser::Visit(const std::string& authorize_url) {
  Page consent = Get(authorize_url);
  // The consent form is scraped by text search for the request_id hidden value and the form's
  // action path.
  std::string request_id = Attribute(consent.body, "name=\"request_id\" value=\"");
  std::string action = Attribute(consent.body, "<form method=\"post\" action=\"");
  if (consent.status != 200 || request_id.empty() || action.empty()) {
    ADD_FAILURE() << "no consent page at " << authorize_url << ": " << consent.status << " "
                  << consent.body;
    return;
  }
  auto url = base::ParseUrl(authorize_url);
  ASSERT_TRUE(url) << url.error().Message();
  // The post goes to the authorize URL's scheme and host, which includes any port, followed by the
  // scraped action path.
  base::HttpRequest form{.method = "POST",
                         .url = url->scheme + "://" + url->host + action,
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                         .body = base::FormEncode(
                             {{"request_id", {request_id}},
                              {"decision", {consent_ == Consent::kApprove ? "approve" : "deny"}}})};
  base::CancelableContext scope = base::WithTimeout(base::Context::Background(), 20s);
  base::Result<base::HttpResponse> answered = hc_->Do(scope.ctx, form);
  scope.cancel();
  ASSERT_TRUE(answered) << answered.error().Message();
  // The decision must be answered with a 303, and its Location header is taken as the callback
  // URL.
  ASSERT_EQ(answered->status, 303) << answered->body;
  std::string callback = HeaderOr(*answered, "Location");

  // When script_ is set, it maps the callback to the list of URLs to fetch; otherwise only the
  // callback is fetched.
  std::vector<std::string> targets = script_ ? script_(callback) : std::vector{callback};
  for (const std::string& target : targets) {
    Page page = Get(target);
    // Only the append to pages_ takes the lock; the fetch itself runs outside it.
    std::lock_guard lock(mu_);
    pages_.push_back(std::move(page));
  }
}

TestBrowser::Page TestBrowser::Get(const std::string& url) {
  base::CancelableContext scope = base::WithTimeout(base::Context::Background(), 20s);
  base::Result<base::HttpResponse> got = hc_->Do(scope.ctx, base::HttpRequest{.url = url});
  scope.cancel();
  // A transport failure is recorded as a test failure and yields a Page with only the url set.
  if (!got) {
    ADD_FAILURE() << got.error().Message();
    return Page{.url = url};
  }
  return Page{.url = url,
              .status = got->status,
              .body = got->body,
              .content_type = HeaderOr(*got, "Content-Type"),
              .referrer_policy = HeaderOr(*got, "Referrer-Policy")};
}

std::vector<std::string> TestBrowser::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool TestBrowser::WaitForOpened(size_t count) const {
  std::unique_lock lock(mu_);
  return opened_cv_.wait_for(lock, 20s, [&] { return opened_.size() >= count; });
}

std::vector<TestBrowser::Page> TestBrowser::Pages() const {
  std::lock_guard lock(mu_);
  return pages_;
}

std::string WithParams(const std::string& url,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& set) {
  // Each pair sets a parameter to a single value, or removes it when the value is nullopt. An
  // unparsable URL fails the check and is returned unchanged.
  auto parsed = base::ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  if (!parsed) return url;
  base::FormValues query = base::ParseQuery(parsed->raw_query);
  for (const auto& [name, value] : set) {
    if (value) {
      query[name] = {*value};
    } else {
      query.erase(name);
    }
  }
  parsed->raw_query = base::FormEncode(query);
  return parsed->String();
}

std::string Param(const std::string& url, const std::string& name) {
  auto parsed = base::ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  if (!parsed) return "";
  base::FormValues query = base::ParseQuery(parsed->raw_query);
  auto it = query.find(name);
  // Returns the first value of a repeated parameter, and empty for an absent or valueless one.
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}

void ServicesTest::SetUp() {
  AppTest::SetUp();
  // Each services test starts from a booted app, and a boot failure aborts the test here.
  ASSERT_NO_FATAL_FAILURE(BootOK());
}

std::vector<std::string> ServicesTest::LogLines(const std::string& level) const {
  std::vector<std::string> lines;
  for (const std::string& line : log_->Lines()) {
    // The level is matched as a space-delimited key=value field.
    if (line.find(" level=" + level + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

int64_t ServicesTest::Requests(const std::string& route) const {
  auto requests = server_->State().counters.requests;
  auto it = requests.find(route);
  // Routes never hit are absent from the counters and count as zero. Keys have the form "GET
  // /api/v1/me", as the tests use them.
  return it == requests.end() ? 0 : it->second;
}

}  // namespace tarvel::services::testing
