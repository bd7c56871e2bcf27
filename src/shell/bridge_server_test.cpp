/*
 * Tests a loopback HTTP bridge that serves a launch page carrying a per-launch session secret,
 * dispatches JSON calls to bound handlers, and pushes server-sent events to open pages. A fixture
 * starts the server with five Echo bindings that count their invocations, then drives it either
 * through the HTTP client (CallRequest, Do, Call, OpenEvents) or over raw sockets (RawGet,
 * RawExchange) for requests the client would not form. Launch must run before any call or event
 * stream, because the session only exists in the page it returns; Token reads the launch token out
 * of LaunchURL. Tests needing other options call Stop and then Start again, which replaces
 * server_.
 */
#include "shell/bridge_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "applog/applog.h"
#include "base/http_client.h"
#include "base/loopback_server.h"
#include "shell/raw_http.h"
#include "testutil/slow_peers.h"
#include "testutil/temp_dir.h"

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawResponse;

// Upper bound for every wait in these tests (stream waits, request timeouts, future waits), so a
// hung server fails a test instead of blocking the run forever.
constexpr auto kPatience = 60s;

// Collects an event stream as it arrives.
class StreamReader : public base::BodySink {
 public:
  // Appends each chunk under the lock and wakes every waiter; success is reported for every chunk,
  // so the client keeps delivering the stream until it ends.
  base::Status Write(std::string_view chunk) override {
    {
      std::lock_guard lock(mu_);
      text_ += chunk;
    }
    // Notifying after the lock is released lets a woken waiter take mu_ at once instead of
    // blocking on it again.
    cv_.notify_all();
    return {};
  }

  // Whether `needle` arrived within the test's patience.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    // The predicate searches all text received so far, so a needle split across two chunks is
    // still found; false only when kPatience passes first.
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }

  // Returns a copy so the caller can compare it while further chunks keep arriving.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Every chunk in arrival order; never cleared, so WaitFor also matches text that arrived before
  // the wait began.
  std::string text_;
};

// SetUp gives each test a freshly started server; the fields at the bottom are shared between the
// test body and handler lambdas that run on server threads.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerOptions{}); }

  // Starts the server with its options plus the test's bindings; each
  // binding counts its calls.
  void Start(ServerOptions options) {
    // Wraps each handler so it bumps calls_made_ before delegating, letting tests prove that
    // refused requests never reach a handler. A failed ASSERT here only returns from this lambda,
    // so Start goes on to the next binding.
    auto bind = [&](std::string_view method, CallHandler handler, bool waits_for_user = false) {
      ASSERT_TRUE(options.calls
                      .Bind(
                          "Echo", method,
                          [this, handler](const Json& args, const base::Context& ctx) {
                            // Atomic because handlers run on server threads while the test thread
                            // reads the count.
                            ++calls_made_;
                            return handler(args, ctx);
                          },
                          waits_for_user)
                      .has_value());
    };
    // Returns its arguments unchanged, so a response shows exactly what the server parsed.
    bind("Args", [](const Json& args, const base::Context&) -> base::Result<Json> { return args; });
    // Always fails; the server answers with 422 and this message, as the first test checks.
    bind("Fail", [](const Json&, const base::Context&) -> base::Result<Json> {
      return base::Fail("save mapping: disk full");
    });
    // Records the context's deadline for the test to inspect once the call has returned.
    bind("Deadline", [this](const Json&, const base::Context& ctx) -> base::Result<Json> {
      deadline_ = ctx.Deadline();
      return nullptr;
    });
    // Same body as Deadline but bound with waits_for_user, so comparing the two shows how that
    // flag changes the context the server builds.
    bind(
        "Dialog",
        [this](const Json&, const base::Context& ctx) -> base::Result<Json> {
          deadline_ = ctx.Deadline();
          return nullptr;
        },
        /*waits_for_user=*/true);
    // Sets blocked_ so the test knows the call is in progress, then waits on a predicate that is
    // never true; only cancellation of ctx ends the wait, and the handler then reports ctx's own
    // error. A promise can be set only once, so Block may run at most once per fixture.
    bind("Block", [this](const Json&, const base::Context& ctx) -> base::Result<Json> {
      blocked_.set_value();
      // Returns once the server cancels the call.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      ctx.Wait(cv, lock, [] { return false; });
      return base::Fail(ctx.Err().error());
    });
    // The options now hold the bindings added above; a failed start prints the server's error
    // message.
    auto started = BridgeServer::Start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    // Replaces any previous server, so tests that restart call Stop first.
    server_ = std::move(*started);
  }

  std::string Token() const {
    std::string url = server_->LaunchURL();
    return url.substr(url.find("?token=") + 7);
  }
  // The server's own address and port, the Host value every accepted raw request in these tests
  // carries.
  std::string HostHeader() const { return fmt::format("127.0.0.1:{}", server_->port()); }

  // Builds the request head by hand with no body; each line in extra_headers must end in CRLF, and
  // the final CRLF ends the head.
  RawResponse RawGet(const std::string& target, const std::string& extra_headers = "") {
    return RawExchange(server_->port(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target,
                                                    HostHeader(), extra_headers));
  }

  // Opens the launch address as a browser would; the session secret that
  // the page carries.
  std::string Launch() {
    // Extracts the 64-hex-digit session from the page's meta tag; on a miss it records a failure
    // and returns an empty string rather than aborting, so the calling test goes on and fails at
    // its own checks.
    RawResponse r = RawGet("/?token=" + Token());
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    if (!std::regex_search(
            r.body, m,
            std::regex(R"re(<meta name="tarvel-session" content="([0-9a-f]{64})">)re"))) {
      ADD_FAILURE() << "no session in the page: " << r.body;
      return "";
    }
    return m[1];
  }

  // The three headers are what a valid call carries; RefusedCallsNeverReachTheHandler alters or
  // removes them one at a time to check each refusal.
  base::HttpRequest CallRequest(const std::string& session, const std::string& path,
                                std::string body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/api/call/{}", server_->port(), path);
    req.headers = {{"X-Tarvel-Session", session},
                   {"X-Tarvel-Request", "1"},
                   {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return req;
  }

  // Each request is bounded by kPatience; a transport error records a failure and yields a default
  // response, so the caller's status checks fail instead of dereferencing an empty result.
  base::HttpResponse Do(const base::HttpRequest& req) {
    auto ctx = base::WithTimeout(base::Context::Background(), kPatience);
    auto res = http_->Do(ctx.ctx, req);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    return res.value_or(base::HttpResponse{});
  }

  base::HttpResponse Call(const std::string& session, const std::string& path, std::string body) {
    return Do(CallRequest(session, path, std::move(body)));
  }

  // An event stream read by a thread of its own until the server ends it.
  struct Page {
    StreamReader reader;
    // Declared after reader so it is destroyed first; a std::async future blocks in its destructor
    // until the thread ends, so the reader outlives every write into it.
    std::future<base::Result<base::HttpResponse>> done;
  };
  // The Page sits on the heap so the reader's address, captured by the thread, stays valid after
  // the pointer moves to the caller. The future resolves only when the server ends the stream or
  // kPatience passes, so a test must Stop the server before its Page goes out of scope.
  std::unique_ptr<Page> OpenEvents(const std::string& session) {
    auto page = std::make_unique<Page>();
    base::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/api/events", server_->port());
    req.headers = {{"X-Tarvel-Session", session}};
    page->done = std::async(std::launch::async, [this, req, reader = &page->reader] {
      auto ctx = base::WithTimeout(base::Context::Background(), kPatience);
      return http_->Do(ctx.ctx, req, *reader);
    });
    return page;
  }

  // One client shared by the test thread and every event-stream thread.
  std::shared_ptr<base::HttpClient> http_ = base::HttpClient::Create();
  std::unique_ptr<BridgeServer> server_;
  std::atomic<int> calls_made_{0};
  // Optional so the Dialog test can tell "no deadline" apart from "handler never ran".
  std::optional<base::SteadyTime> deadline_;
  // Set by the Block handler once it is running.
  std::promise<void> blocked_;
};

// Parses without throwing; a malformed body yields a discarded value that equals no expected
// object, so the comparison fails and prints the body.
Json BodyJson(const std::string& body) { return Json::parse(body, nullptr, false); }

TEST_F(BridgeServerTest, LaunchServesThePageWithItsSessionAndCallsWork) {
  RawResponse launch = RawGet("/?token=" + Token());
  EXPECT_EQ(launch.status, 200);
  EXPECT_EQ(launch.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(launch.Header("Cache-Control"), "no-store");
  // A launch answer sets no cookie and redirects nowhere; the secret travels only inside the page.
  EXPECT_TRUE(launch.All("Set-Cookie").empty());
  EXPECT_TRUE(launch.All("Location").empty());
  // Right after the opening <head> tag, where the page's script finds it.
  EXPECT_TRUE(std::regex_search(
      launch.body,
      std::regex(R"(<head><meta name="tarvel-session" content="[0-9a-f]{64}"><meta charset)")))
      << launch.body;

  // A second launch opens a new session; the answer above was only inspected.
  std::string session = Launch();
  base::HttpResponse ok = Call(session, "Echo/Args", R"([1, "two", {"z": 1, "a": null}])");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  // The result comes back compact, with object keys in their input order ("z" before "a").
  EXPECT_EQ(ok.body, R"({"result":[1,"two",{"z":1,"a":null}]})");

  base::HttpResponse failed = Call(session, "Echo/Fail", "[]");
  // 422 marks a handler's own failure, as opposed to the 4xx refusals issued before any handler
  // runs.
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"({"error":"save mapping: disk full"})");
  // Launches are not calls; only the two handler invocations count.
  EXPECT_EQ(calls_made_, 2);
}

TEST_F(BridgeServerTest, EveryLaunchOpensItsOwnSession) {
  std::string first = Launch();
  std::string second = Launch();
  // Each launch mints a different session, and both stay valid at the same time.
  EXPECT_NE(first, second);
  EXPECT_EQ(Call(first, "Echo/Args", "[1]").status, 200);
  EXPECT_EQ(Call(second, "Echo/Args", "[2]").status, 200);
  // The other name of the loopback address is the same server.
  base::HttpRequest req = CallRequest(first, "Echo/Args", "[3]");
  req.url = fmt::format("http://localhost:{}/api/call/Echo/Args", server_->port());
  EXPECT_EQ(Do(req).status, 200);
  EXPECT_EQ(calls_made_, 3);
}

TEST_F(BridgeServerTest, CallsRunWithThirtySecondDeadline) {
  std::string session = Launch();
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Call(session, "Echo/Deadline", "[]").status, 200);
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(deadline_.has_value());
  // Together with the next check, the deadline must lie between before+30s and after+30s, i.e. the
  // server set it to now plus 30 s while handling the call.
  EXPECT_GE(*deadline_, before + 30s);
  EXPECT_LE(*deadline_, after + 30s);
}

TEST_F(BridgeServerTest, CallsThatWaitForTheUserHaveNoDeadline) {
  std::string session = Launch();
  // Seeded with a value so the check below proves the handler overwrote it with an empty deadline,
  // not merely that nothing wrote it.
  deadline_ = std::chrono::steady_clock::now();
  ASSERT_EQ(Call(session, "Echo/Dialog", "[]").status, 200);
  EXPECT_FALSE(deadline_.has_value());
}

TEST_F(BridgeServerTest, BodyOfExactlyOneMebibyteIsAccepted) {
  std::string session = Launch();
  // Two bytes of opening bracket and quote, 1,048,572 'a', two bytes of closing quote and bracket:
  // exactly 1,048,576 bytes.
  std::string body = "[\"" + std::string((1 << 20) - 4, 'a') + "\"]";
  ASSERT_EQ(body.size(), 1u << 20);
  base::HttpResponse r = Call(session, "Echo/Args", body);
  EXPECT_EQ(r.status, 200);
  // The array serialises back to the same bytes since it has no whitespace, so the answer is the
  // body plus the 11 bytes of {"result":}.
  EXPECT_EQ(r.body.size(), body.size() + std::string(R"({"result":})").size());
}

TEST_F(BridgeServerTest, RefusedCallsNeverReachTheHandler) {
  std::string session = Launch();
  const std::string port = std::to_string(server_->port());
  // Removes every header with this name, then adds the new value unless it is empty; an empty
  // value therefore means "omit the header".
  auto set = [](std::string name, std::string value) {
    return [name, value](base::HttpRequest& r) {
      std::erase_if(r.headers, [&](const base::HttpHeader& h) { return h.name == name; });
      if (!value.empty()) r.headers.push_back({name, value});
    };
  };
  auto body = [](std::string text) { return [text](base::HttpRequest& r) { r.body = text; }; };
  auto path = [&](std::string p) {
    return [this, p](base::HttpRequest& r) {
      r.url = fmt::format("http://127.0.0.1:{}/api/call/{}", server_->port(), p);
    };
  };
  // A change applied to an otherwise valid call, with the status and exact error text the server
  // must answer.
  struct Case {
    std::string name;
    std::function<void(base::HttpRequest&)> change;
    int status;
    std::string error;
  };
  // The nested case is refused for depth before parsing; the oversized body is 1,048,580 bytes,
  // four over the limit the previous test accepts exactly.
  const std::vector<Case> cases = {
      {"no session", set("X-Tarvel-Session", ""), 401,
       "no session: open the agent's launch address"},
      {"wrong session", set("X-Tarvel-Session", std::string(64, '0')), 401,
       "no session: open the agent's launch address"},
      {"launch token as session", set("X-Tarvel-Session", Token()), 401,
       "no session: open the agent's launch address"},
      // What a browser sends to every port of the host proves nothing.
      {"the session as a cookie only",
       [&](base::HttpRequest& r) {
         set("X-Tarvel-Session", "")(r);
         set("Cookie", "tarvel_session=" + session)(r);
       },
       401, "no session: open the agent's launch address"},
      {"nested 100,000 deep", body(std::string(100'000, '[') + std::string(100'000, ']')), 400,
       "JSON arguments nested more than 64 levels deep"},
      {"foreign host", set("Host", "evil.example:" + port), 403, "host not allowed"},
      {"host without port", set("Host", "127.0.0.1"), 403, "host not allowed"},
      {"foreign origin", set("Origin", "http://evil.example"), 403, "origin not allowed"},
      {"null origin", set("Origin", "null"), 403, "origin not allowed"},
      {"form-encoded post",
       [&](base::HttpRequest& r) {
         set("Content-Type", "application/x-www-form-urlencoded")(r);
         r.body = "a=1&b=2";
       },
       415, "content type must be application/json"},
      {"multipart post",
       [&](base::HttpRequest& r) {
         set("Content-Type", "multipart/form-data; boundary=xyz")(r);
         // A well-formed multipart body, so the refusal comes from the content type alone.
         r.body = "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n";
       },
       415, "content type must be application/json"},
      {"text/plain post", set("Content-Type", "text/plain"), 415,
       "content type must be application/json"},
      {"missing X-Tarvel-Request", set("X-Tarvel-Request", ""), 403,
       "X-Tarvel-Request header missing"},
      {"wrong X-Tarvel-Request", set("X-Tarvel-Request", "0"), 403,
       "X-Tarvel-Request header missing"},
      {"unknown service", path("Nope/Args"), 404, "unknown service Nope"},
      {"unknown method", path("Echo/Nope"), 404, "unknown method Echo/Nope"},
      {"no method", path("Echo"), 404, "not found"},
      {"malformed JSON", body("[1, "), 400, "malformed JSON arguments"},
      {"empty body", body(""), 400, "malformed JSON arguments"},
      {"object, not array", body(R"({"a": 1})"), 400, "arguments must be a JSON array"},
      {"body over 1 MiB", body("[\"" + std::string(1 << 20, 'a') + "\"]"), 413,
       "request body larger than 1 MiB"},
      {"PUT", [](base::HttpRequest& r) { r.method = "PUT"; }, 405, "method not allowed"},
  };
  // Each case starts from a fresh valid request, so exactly one thing differs from a call that
  // succeeds.
  for (const Case& c : cases) {
    base::HttpRequest req = CallRequest(session, "Echo/Args", "[1]");
    c.change(req);
    base::HttpResponse r = Do(req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The whole body must be exactly {"error": text}, with nothing else added.
    EXPECT_EQ(BodyJson(r.body), (Json{{"error", c.error}})) << c.name << ": " << r.body;
    EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << c.name;
  }
  // Every refusal happened before dispatch; no handler ran.
  EXPECT_EQ(calls_made_, 0);
  // The session itself still works, and so does the server.
  EXPECT_EQ(Call(session, "Echo/Args", "[1]").status, 200);
  EXPECT_EQ(calls_made_, 1);
}

TEST_F(BridgeServerTest, RefusedPagesAndLaunches) {
  std::string session = Launch();
  const std::string port = std::to_string(server_->port());
  // Attached to the foreign host and origin cases so those can only be refused for the host or
  // origin, not for a missing session.
  const std::string with_session = "X-Tarvel-Session: " + session + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The Host argument goes verbatim into the head, which lets cases name a foreign host.
  auto get = [&](std::string target, std::string host, std::string headers) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, headers);
  };
  const std::string own = "127.0.0.1:" + port;
  // The event stream refuses without a valid session with 401, while a bad launch token gives 403;
  // the launch token never serves as a session.
  const std::vector<Case> cases = {
      {"events without session", get("/api/events", own, ""), 401},
      {"events with a wrong session", get("/api/events", own, "X-Tarvel-Session: abc\r\n"), 401},
      {"events with the session as a cookie only",
       get("/api/events", own, "Cookie: tarvel_session=" + session + "\r\n"), 401},
      {"events with the launch token",
       get("/api/events", own, "X-Tarvel-Session: " + Token() + "\r\n"), 401},
      {"wrong launch token", get("/?token=" + std::string(64, 'f'), own, ""), 403},
      {"empty launch token", get("/?token=", own, ""), 403},
      {"launch through a foreign host", get("/?token=" + Token(), "evil.example:" + port, ""), 403},
      {"launch from a foreign origin",
       get("/?token=" + Token(), own, "Origin: http://evil.example\r\n"), 403},
      {"page through a foreign host", get("/", "evil.example:" + port, with_session), 403},
      {"events through a foreign host", get("/api/events", "evil.example:" + port, with_session),
       403},
      {"events from a foreign origin",
       get("/api/events", own, with_session + "Origin: http://evil.example\r\n"), 403},
      {"no host", "GET / HTTP/1.1\r\n" + with_session + "\r\n", 403},
      {"preflight from a foreign origin",
       fmt::format("OPTIONS /api/call/Echo/Args HTTP/1.1\r\nHost: {}\r\nOrigin: "
                   "http://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n",
                   own),
       403},
  };
  // Sent over raw sockets because some of these requests, such as one with no Host line, cannot be
  // built through the HTTP client.
  for (const Case& c : cases) {
    RawResponse r = RawExchange(server_->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // No refusal may set a cookie or redirect.
    EXPECT_TRUE(r.All("Set-Cookie").empty()) << c.name;
    EXPECT_TRUE(r.All("Location").empty()) << c.name;
  }
}

TEST_F(BridgeServerTest, PlaceholderPageListsTheBindings) {
  // The front end's files need no session.
  RawResponse page = RawGet("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The methods appear sorted by name, not in the order they were bound (Args, Fail, Deadline,
  // Dialog, Block).
  EXPECT_NE(page.body.find(
                "<li>Echo<ul>\n<li>Args</li>\n<li>Block</li>\n<li>Deadline</li>\n<li>Dialog</li>\n"
                "<li>Fail</li>\n</ul></li>"),
            std::string::npos)
      << page.body;
  // Without a launch token the page carries no session.
  EXPECT_EQ(page.body.find("tarvel-session"), std::string::npos) << page.body;
  EXPECT_EQ(RawGet("/missing.js").status, 404);
}

TEST_F(BridgeServerTest, PluggedAssetHandlerServesFiles) {
  struct Files : AssetHandler {
    std::optional<Asset> Find(std::string_view path) const override {
      if (path == "/assets/app.js") {
        // The third field is the file's own cache lifetime.
        return Asset{"text/javascript", "console.log(1);", "public, max-age=60"};
      }
      // No cache lifetime given, so the server falls back to no-store, as checked below.
      if (path == "/plain.txt") return Asset{"text/plain", "plain"};
      return std::nullopt;
    }
  };
  // Stopped before Start replaces server_ with a server using these assets.
  server_->Stop();
  Start(ServerOptions{.assets = std::make_shared<Files>()});
  RawResponse js = RawGet("/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript");
  EXPECT_EQ(js.body, "console.log(1);");
  // A file's own cache lifetime replaces the default; without one, no-store.
  EXPECT_EQ(js.Header("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(RawGet("/plain.txt").Header("Cache-Control"), "no-store");
  // This handler has no "/" file, and the server adds no placeholder page in its place.
  EXPECT_EQ(RawGet("/").status, 404);
  // Without a page there is nothing to launch.
  EXPECT_EQ(RawGet("/?token=" + Token()).status, 404);
}

// Wherever the page's opening <head> tag is and however it is written, the
// secret follows it; a page without one gets it first.
TEST_F(BridgeServerTest, TheSessionGoesRightAfterTheOpeningHeadTag) {
  struct Page : AssetHandler {
    explicit Page(std::string html) : html(std::move(html)) {}
    std::optional<Asset> Find(std::string_view path) const override {
      if (path != "/") return std::nullopt;
      return Asset{"text/html; charset=utf-8", html, "no-cache"};
    }
    std::string html;
  };
  // The 64-digit secret in each answer is replaced with SESSION before comparing, so the expected
  // pages can be written out.
  const std::string meta = R"(<meta name="tarvel-session" content="SESSION">)";
  // Each pair is a page and the launch answer expected for it: an ordinary head tag; an upper-case
  // head with attributes, where the tag goes after its closing bracket and before the newline; a
  // header element that must not count as head; and a page with no head, where the tag goes first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!doctype html><html><head><title>t</title>",
       "<!doctype html><html><head>" + meta + "<title>t</title>"},
      {"<HTML>\n<HEAD lang=\"th\">\n<title>", "<HTML>\n<HEAD lang=\"th\">" + meta + "\n<title>"},
      {"<header>not the head</header><head><title>",
       "<header>not the head</header><head>" + meta + "<title>"},
      {"<!doctype html><p>no head", meta + "<!doctype html><p>no head"},
  };
  for (const auto& [html, want] : cases) {
    server_->Stop();
    // Each case gets its own server, since the asset handler is fixed at start.
    Start(ServerOptions{.assets = std::make_shared<Page>(html)});
    RawResponse launch = RawGet("/?token=" + Token());
    EXPECT_EQ(launch.status, 200) << html;
    // A front-end file's own cache lifetime never applies to the launch page.
    EXPECT_EQ(launch.Header("Cache-Control"), "no-store") << html;
    std::string body = std::regex_replace(launch.body, std::regex("content=\"[0-9a-f]{64}\""),
                                          "content=\"SESSION\"");
    EXPECT_EQ(body, want) << html;
  }
}

TEST_F(BridgeServerTest, EventsReachEveryPageInOrderAndStopEndsTheStreams) {
  std::string session = Launch();
  auto first = OpenEvents(session);
  auto second = OpenEvents(Launch());
  // The connect comment means the page is subscribed.
  ASSERT_TRUE(first->reader.WaitFor(": connected\n\n"));
  ASSERT_TRUE(second->reader.WaitFor(": connected\n\n"));

  server_->Emit("mapping:status-changed", Json{{"mappingId", 7}, {"state", "syncing"}});
  server_->Emit("auth:changed", Json{{"state", "logged_in"}, {"serverUrl", ""}, {"detail", ""}});
  server_->Emit("mapping:status-changed", Json{{"mappingId", 7}, {"state", "idle"}});
  // Each event is "event: name", then "data: " with the compact JSON, then a blank line; both
  // pages must see all three in emit order after the connect comment.
  const std::string expected =
      ": connected\n\n"
      "event: mapping:status-changed\ndata: {\"mappingId\":7,\"state\":\"syncing\"}\n\n"
      "event: auth:changed\ndata: {\"state\":\"logged_in\",\"serverUrl\":\"\",\"detail\":\"\"}\n\n"
      "event: mapping:status-changed\ndata: {\"mappingId\":7,\"state\":\"idle\"}\n\n";
  for (Page* page : {first.get(), second.get()}) {
    // Waits for the last event before comparing, since events arrive asynchronously.
    ASSERT_TRUE(page->reader.WaitFor("\"idle\"}\n\n"));
    EXPECT_EQ(page->reader.Text(), expected);
  }

  server_->Stop();
  for (Page* page : {first.get(), second.get()}) {
    // Stop must end each open stream well within kPatience.
    ASSERT_EQ(page->done.wait_for(kPatience), std::future_status::ready);
    auto ended = page->done.get();
    // The stream ends because the server closed it, not at the test's
    // deadline.
    if (!ended.has_value()) {
      // A transport error is acceptable as long as it is not the client's own timeout.
      EXPECT_FALSE(base::Is(ended.error(), base::kErrDeadlineExceeded)) << ended.error().Message();
    }
  }
}

TEST_F(BridgeServerTest, PageThatWentAwayHoldsUpNobody) {
  std::string session = Launch();
  {
    // Subscribes a raw connection and closes it at the end of this scope without the server being
    // told.
    RawConnection gone(server_->port());
    gone.Send(fmt::format("GET /api/events HTTP/1.1\r\nHost: {}\r\nX-Tarvel-Session: {}\r\n\r\n",
                          HostHeader(), session));
    ASSERT_NE(gone.ReadUntil(": connected\n\n").find(": connected\n\n"), std::string::npos);
  }
  auto page = OpenEvents(session);
  ASSERT_TRUE(page->reader.WaitFor(": connected\n\n"));
  // Writes to the closed connection fail; the other page gets every event.
  // One at a time, so that the closed connection sees many writes.
  for (int i = 0; i < 50; ++i) {
    server_->Emit("tick", i);
    // Each event must arrive before the next one is emitted.
    ASSERT_TRUE(page->reader.WaitFor(fmt::format("event: tick\ndata: {}\n\n", i))) << i;
  }
  // After many failed writes to the closed connection, calls are still answered.
  EXPECT_EQ(Call(session, "Echo/Args", "[1]").status, 200);
  server_->Stop();  // ends the page's stream
}

TEST_F(BridgeServerTest, StopCancelsRunningCalls) {
  std::string session = Launch();
  // Runs on its own thread because the call blocks until the server cancels it.
  auto call = std::async(std::launch::async, [&] { return Call(session, "Echo/Block", "[]"); });
  // Ensures the handler is running before Stop, so Stop has a call in progress to cancel.
  ASSERT_EQ(blocked_.get_future().wait_for(kPatience), std::future_status::ready);
  server_->Stop();
  base::HttpResponse r = call.get();
  EXPECT_EQ(r.status, 422);
  // Block returns ctx's error as a handler failure, hence 422 carrying the cancellation message.
  EXPECT_EQ(r.body, R"({"error":"context canceled"})");
}

void ExpectSecurityHeaders(const std::string& what,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  // Header names compared case-insensitively; the first match wins.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(value("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(value("Cache-Control"), "no-store") << what;
  std::string csp = value("Content-Security-Policy").value_or("");
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << what << ": " << csp;
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << what << ": " << csp;
  // The policy may not loosen script rules with unsafe-inline or unsafe-eval.
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << what << ": " << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << what << ": " << csp;
  for (const auto& [k, v] : headers) {
    // No CORS header of any kind; 15 is the length of "Access-Control-".
    EXPECT_FALSE(strncasecmp(k.c_str(), "Access-Control-", 15) == 0) << what << ": " << k;
  }
}

// Adapts client responses to the name/value pairs ExpectSecurityHeaders takes.
std::vector<std::pair<std::string, std::string>> Pairs(const base::HttpResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST_F(BridgeServerTest, EveryAnswerCarriesSecurityHeaders) {
  std::string session = Launch();
  const std::string with_session = "X-Tarvel-Session: " + session + "\r\n";
  const std::string own_origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", server_->port());

  ExpectSecurityHeaders("launch", RawGet("/?token=" + Token()).headers);
  ExpectSecurityHeaders("wrong launch", RawGet("/?token=x").headers);
  // A same-origin page request with a session still gets the full header set.
  ExpectSecurityHeaders("page", RawGet("/", with_session + own_origin).headers);
  ExpectSecurityHeaders("page without session", RawGet("/").headers);
  ExpectSecurityHeaders("missing asset", RawGet("/x.css", with_session).headers);
  ExpectSecurityHeaders(
      "foreign host",
      RawExchange(server_->port(), "GET / HTTP/1.1\r\nHost: evil:1\r\n\r\n").headers);
  // Even a request line that is not HTTP gets a 400 carrying the security headers.
  RawResponse garbage = RawExchange(server_->port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  ExpectSecurityHeaders("malformed request", garbage.headers);

  base::HttpRequest ok = CallRequest(session, "Echo/Args", "[]");
  ok.headers.push_back({"Origin", fmt::format("http://127.0.0.1:{}", server_->port())});
  ExpectSecurityHeaders("call", Pairs(Do(ok)));
  ExpectSecurityHeaders("failed call", Pairs(Call(session, "Echo/Fail", "[]")));
  ExpectSecurityHeaders("unknown method", Pairs(Call(session, "Echo/Nope", "[]")));
  ExpectSecurityHeaders("malformed arguments", Pairs(Call(session, "Echo/Args", "[")));
  ExpectSecurityHeaders("call without session", Pairs(Call("", "Echo/Args", "[]")));
  // One byte over the 1 MiB limit, so this answer is the size refusal.
  ExpectSecurityHeaders("oversized call",
                        Pairs(Call(session, "Echo/Args", std::string((1 << 20) + 1, ' '))));

  RawConnection events(server_->port());
  events.Send(
      fmt::format("GET /api/events HTTP/1.1\r\nHost: {}\r\n{}\r\n", HostHeader(), with_session));
  // Reads only the head, since the stream stays open until the server stops.
  RawResponse head = testing::ParseRaw(events.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  ExpectSecurityHeaders("event stream", head.headers);
}

TEST_F(BridgeServerTest, LaunchFileIsPrivateAndRemovedAtStop) {
  testutil::TempDir tmp;
  // A nested directory that does not exist yet; Start must create it.
  const std::string dir = tmp.Join("run/tarvel-sync-agent");
  const std::string file = dir + "/launch-url";
  server_->Stop();
  Start(ServerOptions{.launch_file = file});
  EXPECT_EQ(testutil::ReadFile(file), server_->LaunchURL() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so those must be clear as well; the file is
  // owner read/write only, the directory owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::regex_match(server_->LaunchURL(),
                               std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})")));

  server_->Stop();
  // Stop removes the file so the address is not left behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(BridgeServerTest, UnwritableLaunchFileFailsTheStart) {
  testutil::TempDir tmp;
  // A regular file where the launch file's directory must go, so creating that directory fails.
  testutil::WriteFile(tmp.path() / "blocker", "x");
  server_->Stop();
  auto started = BridgeServer::Start(ServerOptions{.launch_file = tmp.Join("blocker/launch-url")});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Message().starts_with("ui bridge: launch file: "))
      << started.error().Message();
  // The start error must not mention the token.
  EXPECT_EQ(started.error().Message().find("token"), std::string::npos);
}

TEST_F(BridgeServerTest, SecretsAndBodiesNeverReachTheLog) {
  server_->Stop();
  // Capturing begins before Start so the listening line is captured as the first line.
  applog::CaptureForTest capture;
  testutil::TempDir tmp;
  Start(ServerOptions{.launch_file = tmp.Join("launch-url")});
  const std::string token = Token();
  // The same length as a real token but not equal to it.
  const std::string wrong_token = std::string(63, 'e') + "1";
  const std::string marker = "body-marker-5f3a";

  std::string session = Launch();
  EXPECT_EQ(RawGet("/?token=" + wrong_token).status, 403);
  EXPECT_EQ(RawGet("/?token=" + token, "Origin: http://evil.example\r\n").status, 403);
  // A successful echo, then malformed JSON, an object instead of an array, an unknown service and
  // a wrong session, each carrying the marker.
  std::vector<base::HttpResponse> answers = {
      Call(session, "Echo/Args", "[\"" + marker + "\"]"),
      Call(session, "Echo/Args", "[\"" + marker),
      Call(session, "Echo/Args", "{\"" + marker + "\": 1}"),
      Call(session, "Nope/Args", "[\"" + marker + "\"]"),
      Call("wrong" + marker, "Echo/Args", "[\"" + marker + "\"]"),
  };
  base::HttpRequest form = CallRequest(session, "Echo/Args", marker + "=1");
  // The last header CallRequest adds is Content-Type, so this replaces it.
  form.headers.back() = {"Content-Type", "application/x-www-form-urlencoded"};
  answers.push_back(Do(form));
  base::HttpRequest foreign = CallRequest(session, "Echo/Args", "[\"" + marker + "\"]");
  // Sends a foreign Host with an otherwise valid call.
  foreign.headers.push_back({"Host", "evil.example:1"});
  answers.push_back(Do(foreign));
  server_->Stop();

  // The first call echoes its argument by design; no error text does.
  EXPECT_EQ(answers[0].status, 200);
  // Every answer after the first is a refusal or error, and none may echo the marker back.
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_GE(answers[i].status, 400) << i;
    EXPECT_EQ(answers[i].body.find(marker), std::string::npos) << i << ": " << answers[i].body;
  }
  auto lines = capture.Lines();
  // The server did log: its address and the refusals.
  ASSERT_GE(lines.size(), 6u);
  // The first line is the listening address, which holds no token.
  EXPECT_NE(lines[0].find(fmt::format(R"(msg="shell: ui bridge listening" address=)"
                                      "http://127.0.0.1:{}/",
                                      server_->port())),
            std::string::npos)
      << lines[0];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(wrong_token), std::string::npos) << line;
    EXPECT_EQ(line.find(session), std::string::npos) << line;
    EXPECT_EQ(line.find(marker), std::string::npos) << line;
  }
}

// 64 peers trickling request heads and 2,000 idle connections, all coming
// back as soon as they are dropped, without a session: the page's calls and
// its event stream are still answered, and the bridge's descriptors stay
// bounded.
TEST_F(BridgeServerTest, ThePageIsAnsweredBesideSlowAndIdlePeers) {
  constexpr size_t kSlow = 64;
  constexpr size_t kIdle = 2000;
  constexpr size_t kMaxConnections = base::LoopbackServerLimits{}.max_connections;
  // Skipped unless the descriptor limit covers every peer, the server's full connection limit and
  // a margin of 256.
  if (testutil::RaiseDescriptorLimit() < kSlow + kIdle + kMaxConnections + 256) {
    GTEST_SKIP() << "the descriptor limit is too low for this many peers";
  }
  std::string session = Launch();
  const size_t before = testutil::OpenDescriptors();
  // The peers keep reconnecting after each drop and carry no session.
  testutil::SlowPeers peers(server_->port(), kSlow, kIdle, 200ms);
  ASSERT_TRUE(testutil::WaitUntil(kPatience, "every slow and idle peer to connect once",
                                  [&] { return peers.AllConnected(); }));
  auto page = OpenEvents(session);
  ASSERT_TRUE(page->reader.WaitFor(": connected\n\n")) << "the event stream did not open";

  size_t most_descriptors = 0;
  base::Duration slowest{};
  // Twenty calls, each bounded at 10 s, with an event after each and a descriptor sample taken
  // each time.
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    base::CancelableContext bound = base::WithTimeout(base::Context::Background(), 10s);
    auto got = http_->Do(bound.ctx, CallRequest(session, "Echo/Args", fmt::format("[{}]", i)));
    // Releases the per-call timeout before the next iteration.
    bound.cancel();
    slowest = std::max<base::Duration>(slowest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(got) << "call " << i << " not answered within 10 s: " << got.error().Message();
    EXPECT_EQ(got->body, fmt::format(R"({{"result":[{}]}})", i));
    server_->Emit("tick", i);
    most_descriptors = std::max(most_descriptors, testutil::OpenDescriptors());
  }
  EXPECT_TRUE(page->reader.WaitFor("event: tick\ndata: 19\n\n"));
  std::cout << "slowest of 20 calls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms; peers dropped: " << peers.Dropped()
            << "; most descriptors: " << most_descriptors << " (" << before << " before)\n";
  // The bridge may add at most one descriptor per peer plus its own connection limit, with a
  // margin of 32.
  EXPECT_LE(most_descriptors, before + kSlow + kIdle + kMaxConnections + 32);
  peers.Stop();
  server_->Stop();
}

}  // namespace
}  // namespace tarvel::shell
