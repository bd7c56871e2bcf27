// Stands in for the user's browser when the agent opens a sign-in address
// ($BROWSER): it loads the authorization page of the development server,
// answers its consent form and follows the redirect to the agent's loopback
// callback, as a person clicking "Approve" or "Deny" would.
//
//   TARVEL_E2E_CONSENT=approve|deny   the answer (approve when unset)
//   TARVEL_E2E_WRONG_STATE_FIRST=1    first calls the callback with a forged
//                                     state, as a stray page might
//   TARVEL_E2E_BROWSER_LOG=<file>     one line per callback answer:
//                                     "<status> <page title>"
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/context.h"
#include "base/http_client.h"
#include "base/url.h"

namespace {

using tarvel::base::HttpClient;
using tarvel::base::HttpRequest;
using tarvel::base::HttpResponse;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Percent-decoding of one query value ('+' is a space).
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryValue(const std::string& raw_query, const std::string& key) {
  std::smatch m;
  if (std::regex_search(raw_query, m, std::regex("(?:^|&)" + key + "=([^&]*)"))) {
    return QueryUnescape(m[1].str());
  }
  return "";
}

std::string Title(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("<title>([^<]*)</title>")) ? m[1].str() : "";
}

void Report(const HttpResponse& res) {
  const std::string log = Env("TARVEL_E2E_BROWSER_LOG");
  if (log.empty()) return;
  if (std::FILE* f = std::fopen(log.c_str(), "a")) {
    std::fprintf(f, "%d %s\n", res.status, Title(res.body).c_str());
    std::fclose(f);
  }
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "browser stand-in: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: browser_stand_in <authorization URL>");
  const std::string authorize_url = argv[1];
  auto parsed = tarvel::base::ParseUrl(authorize_url);
  if (!parsed) return Fail(parsed.error().Message());
  const std::string origin = parsed->scheme + "://" + parsed->host;
  const std::string redirect_uri = QueryValue(parsed->raw_query, "redirect_uri");

  auto http = HttpClient::Create();
  auto scope =
      tarvel::base::WithTimeout(tarvel::base::Context::Background(), std::chrono::seconds(60));
  auto get = [&](const std::string& url) { return http->Do(scope.ctx, HttpRequest{.url = url}); };

  if (Env("TARVEL_E2E_WRONG_STATE_FIRST") == "1") {
    auto stray = get(redirect_uri + "?code=forged&state=forged");
    if (!stray) return Fail(stray.error().Message());
    Report(*stray);
  }

  auto page = get(authorize_url);
  if (!page) return Fail(page.error().Message());
  std::smatch m;
  if (!std::regex_search(page->body, m, std::regex("name=\"request_id\" value=\"([^\"]+)\""))) {
    return Fail(fmt::format("no consent form ({}): {}", page->status, page->body));
  }
  const std::string decision =
      Env("TARVEL_E2E_CONSENT").empty() ? "approve" : Env("TARVEL_E2E_CONSENT");
  HttpRequest answer{
      .method = "POST",
      .url = origin + "/oauth/authorize",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = tarvel::base::FormEncode({{"request_id", {m[1].str()}}, {"decision", {decision}}})};
  auto answered = http->Do(scope.ctx, answer);
  if (!answered) return Fail(answered.error().Message());
  const auto location = answered->Header("Location");
  if (answered->status != 303 || !location) {
    return Fail(fmt::format("consent answer {}: {}", answered->status, answered->body));
  }
  auto callback = get(*location);
  if (!callback) return Fail(callback.error().Message());
  Report(*callback);
  return 0;
}
