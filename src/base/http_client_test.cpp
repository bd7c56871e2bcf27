/*
 * Exercises HttpClient against cpp-httplib servers on the loopback interface. It covers method and
 * body framing, streamed uploads and answers, redirects, and the in-memory answer cap and its
 * memory use. It also covers connection reuse, many threads, cancellation and deadlines, scheme
 * limits and TLS verification. The fixture registers its routes before starting the server, and
 * each test gets a fresh client. A handler that must stall counts down block_entered_ and then
 * waits on released_, which only TearDown fulfils, so a test can cancel a request it knows has
 * reached the server.
 */
#include "base/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "testutil/loopback_server.h"
#include "testutil/resident_memory.h"
#include "testutil/streamed_answer.h"
#include "testutil/temp_dir.h"
#include "testutil/trusted_certificate.h"

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

// Produces `total` bytes of a repeating pattern; optionally fails after
// `fail_after` bytes.
class PatternSource : public BodySource {
 public:
  // fail_after defaults to SIZE_MAX, so by default the source never fails and simply ends after
  // total bytes.
  explicit PatternSource(size_t total, size_t fail_after = SIZE_MAX)
      : total_(total), fail_after_(fail_after) {}

  // Tests set announced before calling Do; nullopt makes the client send the body chunked, and a
  // value makes it send a Content-Length the client then holds the source to.
  std::optional<uint64_t> Size() const override { return announced; }
  std::optional<uint64_t> announced;

  // Each call yields the smallest of three amounts: the buffer size, the bytes left, and the bytes
  // before the failure point. At the end it yields 0. Once pos_ reaches fail_after_, every later
  // call fails; with total 4 MiB and fail_after 1 MiB, Read fails after exactly 1 MiB.
  Result<size_t> Read(std::span<char> buffer) override {
    if (pos_ >= fail_after_) return Fail(Error("disk read failed"));
    size_t n = std::min({buffer.size(), total_ - pos_, fail_after_ - pos_});
    // The byte at absolute offset k is 'a' + k % 26 (offset 27 gives 'b'), so the output is the
    // same however the client splits it into Reads.
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += n;
    return n;
  }

  // The whole body that successive Reads of a non-failing source produce, built in one go for
  // comparison.
  static std::string Expected(size_t total) {
    std::string s(total, '\0');
    for (size_t i = 0; i < total; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

 private:
  size_t total_;
  size_t fail_after_;
  size_t pos_ = 0;
};

// Collects every chunk into data and counts Write calls. After FailWrites, each Write fails with
// "sink full" and appends nothing. Begin keeps the default, which accepts any status.
class StringSink : public BodySink {
 public:
  Status Write(std::string_view chunk) override {
    if (fail_) return Fail(Error("sink full"));
    data += chunk;
    ++writes;
    return {};
  }
  void FailWrites() { fail_ = true; }
  std::string data;
  int writes = 0;

 private:
  bool fail_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.server();
    // A high per-connection request limit keeps the server from closing a kept-alive connection,
    // which the reuse test depends on.
    s.set_keep_alive_max_count(1000);
    s.set_tcp_nodelay(true);
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Greeting", "hi there");
      res.set_content("hello world", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>nope</html>", "text/html");
    });
    // Echoes method, selected request headers and the body.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + "\n";
      for (const char* h :
           {"Content-Type", "Content-Length", "Transfer-Encoding", "Expect", "X-Custom"}) {
        out += std::string(h) + "=" + (req.has_header(h) ? req.get_header_value(h) : "-") + "\n";
      }
      out += req.body;
      res.set_content(out, "text/plain");
    };
    s.Post("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Put("/echo", echo);
    // GET /redirect points at /hello and POST /redirect at /echo, both on this same server.
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(srv_.Url("/hello"));
    });
    s.Post("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(srv_.Url("/echo"));
    });
    // The client's source port: equal ports across requests mean they went over one connection.
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // 3 MiB of the PatternSource pattern: large enough to arrive in several sink writes.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PatternSource::Expected(3 << 20), "application/octet-stream");
    });
    // Signals that the request has arrived, then holds the answer until TearDown fulfils release_.
    s.Get("/block", [this](const httplib::Request&, httplib::Response& res) {
      block_entered_.count_down();
      released_.wait();
      res.set_content("late", "text/plain");
    });
    srv_.Start();
  }

  void TearDown() override {
    // Released first, so handlers parked in released_.wait() return and their threads can finish
    // before the server stops.
    release_.set_value();
    client_.reset();  // closes the idle connections the server threads wait on
    srv_.Stop();
  }

  testutil::LoopbackServer srv_;
  std::shared_ptr<HttpClient> client_ = HttpClient::Create();
  // Count of one: the first stalling handler to run opens it for the waiting canceller thread.
  std::latch block_entered_{1};
  std::promise<void> release_;
  // Shared so any number of handlers, in /block, /block-upload and /announce, can wait on the one
  // release.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(HttpClientTest, GetReadsStatusHeadersAndBody) {
  auto res = client_->Do(Context::Background(), {.method = "GET", .url = srv_.Url("/hello")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->status_text, "200 OK");
  EXPECT_EQ(res->body, "hello world");
  // The header is sent as "X-Greeting", so a match on the lowercase name shows that lookup ignores
  // case.
  EXPECT_EQ(res->Header("x-greeting"), "hi there");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  EXPECT_EQ(res->Header("X-Absent"), std::nullopt);
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  // A 404 is a successful result carrying its status and body; only transport failures become
  // errors.
  auto res = client_->Do(Context::Background(), {.url = srv_.Url("/missing")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->status_text, "404 Not Found");
  EXPECT_EQ(res->body, "<html>nope</html>");
}

TEST_F(HttpClientTest, MethodsSendTheirBodyAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    std::string want;
  };
  // Every case shows Expect=- because the client suppresses "100 Continue". A DELETE without a
  // body gets no Content-Length at all. A POST without a body is sent with Content-Length 0 rather
  // than reading standard input.
  const Case cases[] = {
      {"POST",
       "{\"a\":1}",
       {{"Content-Type", "application/json"}},
       "POST\nContent-Type=application/json\nContent-Length=7\nTransfer-Encoding=-\nExpect=-\n"
       "X-Custom=-\n{\"a\":1}"},
      // No content type is invented for a body without one.
      {"PATCH",
       "{\"enabled\":false}",
       {{"X-Custom", "v"}},
       "PATCH\nContent-Type=-\nContent-Length=17\nTransfer-Encoding=-\nExpect=-\nX-Custom=v\n"
       "{\"enabled\":false}"},
      {"DELETE",
       std::nullopt,
       {},
       "DELETE\nContent-Type=-\nContent-Length=-\nTransfer-Encoding=-\nExpect=-\nX-Custom=-\n"},
      {"POST",
       std::nullopt,
       {},
       "POST\nContent-Type=-\nContent-Length=0\nTransfer-Encoding=-\nExpect=-\nX-Custom=-\n"},
  };
  for (const Case& c : cases) {
    HttpRequest req{
        .method = c.method, .url = srv_.Url("/echo"), .headers = c.headers, .body = c.body};
    auto res = client_->Do(Context::Background(), req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200) << c.method;
    EXPECT_EQ(res->body, c.want) << c.method;
  }
}

TEST_F(HttpClientTest, StreamedBodyGoesWithItsLengthWhenKnownAndChunkedOtherwise) {
  // Over 5 MiB, more than the 4 MiB default answer cap, and not a whole number of the client's 512
  // KiB upload pieces.
  const size_t total = 5 * 1024 * 1024 + 123;
  struct Case {
    std::optional<uint64_t> announced;
    std::string framing;  // the echoed length and transfer-encoding lines
  };
  const Case cases[] = {
      {std::nullopt, "Content-Length=-\nTransfer-Encoding=chunked\n"},
      {total, "Content-Length=" + std::to_string(total) + "\nTransfer-Encoding=-\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    PatternSource source(total);
    source.announced = c.announced;
    // The echo answer holds the whole body plus the header lines, so the default 4 MiB cap would
    // refuse it.
    HttpRequest req{.method = "POST",
                    .url = srv_.Url("/echo"),
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body_stream = &source,
                    .max_answer_bytes = 2 * total};  // the echo answers with the body
    auto res = client_->Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    const std::string head =
        "POST\nContent-Type=application/octet-stream\n" + c.framing + "Expect=-\nX-Custom=-\n";
    // The size check comes first, and EXPECT_TRUE on == keeps a mismatch from printing two 5 MiB
    // strings.
    ASSERT_EQ(res->body.size(), head.size() + total);
    EXPECT_EQ(res->body.substr(0, head.size()), head);
    EXPECT_TRUE(res->body.substr(head.size()) == PatternSource::Expected(total));
  }
}

TEST_F(HttpClientTest, StreamedBodyThatMissesItsAnnouncedSizeFails) {
  std::atomic<int> handled{0};
  srv_.server().Post("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++handled;
    res.set_content("stored", "text/plain");
  });
  const size_t total = 300 * 1024;
  // The source yields 307200 bytes either way. Announced 307199: sent first exceeds it on reaching
  // 307200. Announced 307201: the final Read of 0 arrives with sent at 307200. So both messages
  // say "ended after 307200", which min(total, announced + 1) gives.
  for (uint64_t announced : {total - 1, total + 1}) {
    SCOPED_TRACE(announced);
    PatternSource source(total);
    source.announced = announced;
    HttpRequest req{.method = "POST", .url = srv_.Url("/count"), .body_stream = &source};
    auto res = client_->Do(Context::Background(), req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              fmt::format("POST {}: body of {} bytes ended after {}", srv_.Url("/count"), announced,
                          std::min<uint64_t>(total, announced + 1)));
  }
  // Both aborts leave the server with an incomplete request, so the handler is never reached.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpClientTest, BodySourceErrorAbortsTheRequestWithThatError) {
  std::atomic<int> handled{0};
  srv_.server().Post("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++handled;
    res.set_content("stored", "text/plain");
  });
  // 4 MiB announced nowhere, so sent chunked; Read fails once 1 MiB has gone out.
  PatternSource source(4 << 20, 1 << 20);
  HttpRequest req{.method = "POST", .url = srv_.Url("/count"), .body_stream = &source};
  auto res = client_->Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "POST " + srv_.Url("/count") + ": disk read failed");
  // The server saw a truncated chunked body, so its handler never ran.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpClientTest, SinkReceivesTheBodyAndItsErrorAbortsTheTransfer) {
  StringSink sink;
  // With a sink the response carries status and headers, but its body stays empty.
  auto res = client_->Do(Context::Background(), {.url = srv_.Url("/big")}, sink);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_GT(sink.writes, 1);
  EXPECT_TRUE(sink.data == PatternSource::Expected(3 << 20));

  StringSink failing;
  failing.FailWrites();
  auto bad = client_->Do(Context::Background(), {.url = srv_.Url("/big")}, failing);
  ASSERT_FALSE(bad);
  // The sink's own error comes back, prefixed with method and URL like any transport error.
  EXPECT_EQ(bad.error().Message(), "GET " + srv_.Url("/big") + ": sink full");
}

TEST_F(HttpClientTest, SinkBeginsWithTheFinalStatusAndCanRefuseTheBody) {
  class StatusSink : public StringSink {
   public:
    // Records the status of every Begin call and refuses any status other than accept_, before a
    // body byte is written.
    explicit StatusSink(int accept) : accept_(accept) {}
    Status Begin(int status) override {
      statuses.push_back(status);
      if (status != accept_) return Fail(Error("unwanted status"));
      return {};
    }
    std::vector<int> statuses;

   private:
    int accept_;
  };
  // Only the final answer of a followed redirect reaches the sink.
  StatusSink ok(200);
  auto res = client_->Do(Context::Background(),
                         {.url = srv_.Url("/redirect"), .follow_redirects = true}, ok);
  ASSERT_TRUE(res) << res.error().Message();
  // A single entry: the 302 on the way to /hello never reached Begin.
  EXPECT_EQ(ok.statuses, std::vector<int>{200});
  EXPECT_EQ(ok.data, "hello world");

  StatusSink refusing(200);
  auto bad = client_->Do(Context::Background(), {.url = srv_.Url("/missing")}, refusing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "GET " + srv_.Url("/missing") + ": unwanted status");
  EXPECT_EQ(refusing.statuses, std::vector<int>{404});
  // Begin refused the 404, so no Write ran and the sink saw none of the body.
  EXPECT_TRUE(refusing.data.empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenTheRequestAsks) {
  // Another origin that records what reaches it.
  std::mutex mu;
  // Headers of every request that reaches the other origin; guarded because server threads append
  // while the test reads.
  std::vector<httplib::Headers> reached;  // guarded by mu
  testutil::LoopbackServer elsewhere;
  elsewhere.server().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    reached.push_back(req.headers);
    res.set_content("elsewhere", "text/plain");
  });
  elsewhere.Start();
  // The status comes from the query string, so one route serves every 3xx code in the loop below.
  srv_.server().Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_header("Location", elsewhere.Url("/target"));
  });

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const HttpRequest moved{.url = srv_.Url(fmt::format("/moved?status={}", status)),
                            .headers = {{"Authorization", "Bearer secret"}}};
    // Without follow_redirects the 3xx itself is the response, Location included, and nothing
    // reaches the other origin.
    auto kept = client_->Do(Context::Background(), moved);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(kept->status, status);
    EXPECT_EQ(kept->Header("Location"), elsewhere.Url("/target"));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(reached.empty()) << "the redirect was followed";
    }

    // An identical request, credentials included, differing only in that it follows the redirect.
    HttpRequest follow = moved;
    follow.follow_redirects = true;
    auto followed = client_->Do(Context::Background(), follow);
    ASSERT_TRUE(followed) << followed.error().Message();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "elsewhere");
    std::lock_guard lock(mu);
    EXPECT_EQ(reached.size(), 1u);
    // Emptied so the next status starts with no recorded requests.
    reached.clear();
  }
  elsewhere.Stop();
}

TEST_F(HttpClientTest, AFollowedRedirectLoopEnds) {
  std::atomic<int> hits{0};
  srv_.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect(srv_.Url("/loop"));
  });
  // The route redirects to itself; the client allows five redirects, so the sixth answer is a
  // redirect it will not follow, and the transfer fails.
  auto res =
      client_->Do(Context::Background(), {.url = srv_.Url("/loop"), .follow_redirects = true});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("GET " + srv_.Url("/loop") + ": "))
      << res.error().Message();
  EXPECT_NE(res.error().Message().find("redirect"), std::string::npos) << res.error().Message();
  EXPECT_EQ(hits.load(), 6) << "the first request and five redirects";
}

// Answers held in memory: the cap against the announced and the actual size.
TEST_F(HttpClientTest, AnswerReadIntoMemoryIsCapped) {
  // Serves a JSON array of exactly bytes bytes, with a Content-Length or chunked as the query
  // asks.
  srv_.server().Get("/array", [](const httplib::Request& req, httplib::Response& res) {
    testutil::StreamJsonArray(res, std::stoull(req.get_param_value("bytes")),
                              req.get_param_value("framing") == "chunked"
                                  ? testutil::Framing::kChunked
                                  : testutil::Framing::kContentLength);
  });
  constexpr size_t kCap = 100 * 1000;
  struct Case {
    const char* name;
    uint64_t bytes;
    const char* framing;
    bool fits;
  };
  // The cap is inclusive: at 100000 bytes the write callback has exactly 0 bytes of room left and
  // the answer fits. One byte more is refused either way: an announced length before the body,
  // chunked data once it passes the cap. A terabyte must fail the same way, long before any of it
  // could arrive.
  const Case cases[] = {
      {"exactly the cap, announced", kCap, "length", true},
      {"exactly the cap, chunked", kCap, "chunked", true},
      {"one byte more, announced", kCap + 1, "length", false},
      {"one byte more, chunked", kCap + 1, "chunked", false},
      {"a terabyte announced", uint64_t{1} << 40, "length", false},
      {"a terabyte chunked", uint64_t{1} << 40, "chunked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = srv_.Url(fmt::format("/array?bytes={}&framing={}", c.bytes, c.framing));
    // Bounds each case at two minutes should a cap fail to stop a terabyte transfer.
    auto scope = WithTimeout(Context::Background(), 120s);
    auto res = client_->Do(scope.ctx, {.url = url, .max_answer_bytes = kCap});
    if (c.fits) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body.size(), kCap);
      // On failure only the first and last eight bytes are printed, not 100 KB.
      EXPECT_TRUE(res->body.starts_with("[0,0,") && res->body.ends_with(",0 ]"))
          << res->body.substr(0, 8) << "..." << res->body.substr(res->body.size() - 8);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kErrAnswerTooLarge)) << res.error().Message();
    EXPECT_EQ(res.error().Message(),
              fmt::format("GET {}: answer too large: more than {} bytes", url, kCap));
  }
}

TEST_F(HttpClientTest, AnnouncedAnswerAboveTheCapIsRefusedBeforeItsBody) {
  // The body never comes: a client that waited for it would run into the
  // deadline instead of refusing the announced size.
  srv_.server().Get("/announce", [this](const httplib::Request&, httplib::Response& res) {
    // Announces 1 TiB, then blocks until TearDown without sending a byte; returning false ends the
    // provider.
    res.set_content_provider(size_t{1} << 40, "application/json",
                             [this](size_t, size_t, httplib::DataSink&) {
                               released_.wait();
                               return false;
                             });
  });
  auto scope = WithTimeout(Context::Background(), 120s);
  auto res = client_->Do(scope.ctx, {.url = srv_.Url("/announce")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrAnswerTooLarge)) << res.error().Message();
}

// 100 MiB produced piece by piece by the server: the client stops at its
// default cap and its resident memory stays far below the answer's size.
TEST_F(HttpClientTest, HundredMebibyteAnswerLeavesMemoryBounded) {
  srv_.server().Get("/huge", [](const httplib::Request& req, httplib::Response& res) {
    testutil::StreamJsonArray(res, uint64_t{100} << 20,
                              req.get_param_value("framing") == "chunked"
                                  ? testutil::Framing::kChunked
                                  : testutil::Framing::kContentLength);
  });
  // Resident memory of this process before any huge answer, read from VmRSS.
  const uint64_t before = testutil::ResidentBytes();
  ASSERT_GT(before, 0u) << "cannot read VmRSS from /proc/self/status";
  for (const char* framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    auto scope = WithTimeout(Context::Background(), 120s);
    auto res = client_->Do(scope.ctx, {.url = srv_.Url(fmt::format("/huge?framing={}", framing))});
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kErrAnswerTooLarge)) << res.error().Message();
    const uint64_t after = testutil::ResidentBytes();
    // Holding the 100 MiB answer in memory would exceed this bound; the default 4 MiB cap keeps
    // growth far below it.
    EXPECT_LT(after, before + (uint64_t{100} << 20))
        << "resident memory grew from " << before << " to " << after << " bytes";
  }
}

TEST_F(HttpClientTest, StreamedAnswerIsNotCapped) {
  // A sink keeps its own limits: the in-memory cap does not apply.
  StringSink sink;
  // A 1000-byte cap, yet the sink receives all 3 MiB: the cap covers answers read into memory
  // only.
  auto res =
      client_->Do(Context::Background(), {.url = srv_.Url("/big"), .max_answer_bytes = 1000}, sink);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(sink.data.size(), size_t{3} << 20);
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  std::set<std::string> ports;
  // Twenty requests, one after another, must all report the same source port, so the pooled handle
  // and its kept-alive connection are reused.
  for (int i = 0; i < 20; ++i) {
    auto res = client_->Do(Context::Background(), {.url = srv_.Url("/port")});
    ASSERT_TRUE(res) << res.error().Message();
    ports.insert(res->body);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Six threads send 25 POSTs each, 150 in all. Each body "t<i>-<j>" is unique and must end its
    // own echo, so an answer crossed between requests counts as a failure.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string body = "t" + std::to_string(i) + "-" + std::to_string(j);
        auto res = client_->Do(Context::Background(),
                               {.method = "POST", .url = srv_.Url("/echo"), .body = body});
        if (res && res->status == 200 && res->body.ends_with("\n" + body)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST_F(HttpClientTest, CancellationAbortsAWaitingRequest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The canceller waits until the handler has the request, so cancel() interrupts a request that
  // is waiting for its answer, not one still being sent.
  std::thread canceller([&, cancel = cancel] {
    block_entered_.wait();
    cancel();
  });
  // The handler stays blocked until TearDown, so only the cancellation can
  // end this call.
  auto res = client_->Do(ctx, {.url = srv_.Url("/block")});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "GET " + srv_.Url("/block") + ": context canceled");
}

TEST_F(HttpClientTest, CancellationAbortsAStreamingUpload) {
  // The server never reads past the headers of /block-upload: the upload
  // fills the socket buffers and stalls until the context is cancelled.
  srv_.server().Post("/block-upload", [&](const httplib::Request&, httplib::Response& res,
                                          const httplib::ContentReader&) {
    block_entered_.count_down();
    released_.wait();
    res.set_content("late", "text/plain");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    block_entered_.wait();
    cancel();
  });
  PatternSource source(size_t{8} << 30);
  auto res = client_->Do(
      ctx, {.method = "POST", .url = srv_.Url("/block-upload"), .body_stream = &source});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled)) << res.error().Message();
}

TEST_F(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  std::atomic<int> hits{0};
  srv_.server().Get("/hit", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Do: the client checks the context before taking a handle, so no connection is
  // made and the handler never runs.
  cancel();
  auto res = client_->Do(ctx, {.url = srv_.Url("/hit")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  EXPECT_EQ(hits.load(), 0);
}

// The connection is established by the kernel, the request is sent, and no
// answer ever comes.
TEST(HttpClientSilentServerTest, DeadlineEndsARequestThatGetsNoAnswer) {
  testutil::SilentServer silent;
  std::string url = silent.Url("/x");

  auto client = HttpClient::Create();
  // 300 ms is well under the client's 1000 ms poll interval, so a prompt failure here shows that
  // the deadline wakes the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto res = client->Do(ctx, {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrDeadlineExceeded)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "GET " + url + ": context deadline exceeded");
}

TEST(HttpClientRefusedTest, ConnectionRefusedNamesTheRequest) {
  std::string url = testutil::RefusingUrl("/x");
  auto res = HttpClient::Create()->Do(Context::Background(), {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("GET " + url + ": ")) << res.error().Message();
  // "onnect" matches both "Connect" and "connect" in the transport's wording.
  EXPECT_NE(res.error().Message().find("onnect"), std::string::npos) << res.error().Message();
  EXPECT_FALSE(Is(res.error(), kErrCanceled));
}

TEST(HttpClientProtocolTest, OnlyHttpAndHttpsAreSpoken) {
  // The client allows only http and https, so a file URL fails, yet the error still names method
  // and URL.
  auto res = HttpClient::Create()->Do(Context::Background(), {.url = "file:///etc/hostname"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("GET file:///etc/hostname: "))
      << res.error().Message();
}

// A self-signed certificate for 127.0.0.1 is not trusted: the handshake
// fails instead of the request being sent.
TEST(HttpClientTlsTest, UntrustedCertificateIsRefused) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

  std::atomic<int> hits{0};
  httplib::SSLServer server(cert, key);
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("secret", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  auto res = HttpClient::Create()->Do(Context::Background(), {.url = url});
  // Stopped and joined before any ASSERT, since an ASSERT returning with a joinable std::thread
  // still alive would call std::terminate.
  server.stop();
  t.join();
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("certificate"), std::string::npos) << res.error().Message();
  // Zero hits: the handshake failed before any request was sent.
  EXPECT_EQ(hits.load(), 0);
}

// Follows redirects from an https origin that the client trusts, to https
// and to plain http; prints what happened and returns the exit status for
// the death test below (0: the https one followed, the http one refused).
int FollowRedirectsFromHttps() {
  // Prints the reason to stderr and yields exit status 1.
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  testutil::TempDir dir;
  // A certificate for the loopback address in a temporary directory, then made the only one the
  // client trusts.
  auto cert = testutil::WriteLoopbackCertificate(dir.path().string());
  if (!cert) return fail(cert.error().Message());
  if (auto st = testutil::TrustOnlyCertificate(cert->cert_file); !st) {
    return fail(st.error().Message());
  }
  std::atomic<int> plain_hits{0};
  httplib::Server plain;
  plain.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("over plain http", "text/plain");
  });
  httplib::SSLServer tls(cert->cert_file.c_str(), cert->key_file.c_str());
  // Both ports are bound before the routes are added, because /to-plain needs plain_port and
  // /to-tls needs tls_origin.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  const int tls_port = tls.bind_to_any_port("127.0.0.1");
  const std::string tls_origin = fmt::format("https://127.0.0.1:{}", tls_port);
  tls.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/x", plain_port));
  });
  tls.Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls_origin + "/hello");
  });
  tls.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  while (!plain.is_running() || !tls.is_running()) std::this_thread::sleep_for(1ms);

  // The checks run in order: https to https must deliver "over tls"; https to http must fail with
  // plain_hits still 0. Its error must then name the redirect, as "redirect (302 Found) to <url>
  // refused: ". The first check that fails sets the outcome.
  std::string outcome;
  {
    // The client lives in this scope, so it and its connections are gone before the servers stop.
    auto client = HttpClient::Create();
    auto scope = WithTimeout(Context::Background(), 60s);
    auto to_tls = client->Do(scope.ctx, {.url = tls_origin + "/to-tls", .follow_redirects = true});
    auto to_plain =
        client->Do(scope.ctx, {.url = tls_origin + "/to-plain", .follow_redirects = true});
    if (!to_tls || to_tls->body != "over tls") {
      outcome = "https to https: " + (to_tls ? to_tls->status_text : to_tls.error().Message());
    } else if (to_plain || plain_hits.load() != 0) {
      outcome =
          fmt::format("https to http was followed ({} requests reached it)", plain_hits.load());
    } else if (!to_plain.error().Message().starts_with(fmt::format(
                   "GET {}/to-plain: redirect (302 Found) to http://127.0.0.1:{}/x refused: ",
                   tls_origin, plain_port))) {
      outcome = "https to http refused without naming the redirect: " + to_plain.error().Message();
    } else {
      outcome = "https redirect followed; http redirect refused: " + to_plain.error().Message();
    }
  }
  plain.stop();
  tls.stop();
  plain_thread.join();
  tls_thread.join();
  // Printed so EXPECT_EXIT can match the outcome against the child's stderr.
  std::fprintf(stderr, "%s\n", outcome.c_str());
  return outcome.starts_with("https redirect followed") ? 0 : 1;
}

// The client trusts only the system's CA bundle, so this runs in a child
// process of its own (a death test) that puts a test certificate in the
// bundle's place inside a private mount namespace.
TEST(HttpClientTlsTest, RedirectFromHttpsToHttpIsRefused) {
  if (!testutil::MountNamespaceAllowed()) {
    GTEST_SKIP() << "this process may not make a mount namespace of its own";
  }
  // The threadsafe style runs the child in a fresh copy of the test binary, so the servers'
  // threads are not forked mid-state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit skips destructors and exit handlers, so the child's exit code is exactly the function's
  // result.
  EXPECT_EXIT(_exit(FollowRedirectsFromHttps()), ::testing::ExitedWithCode(0),
              "https redirect followed; http redirect refused");
}

TEST(StatusTextTest, StandardReasonPhrases) {
  struct Case {
    int status;
    std::string_view reason;
    std::string text;
  };
  // 599 has no standard phrase: ReasonPhrase is empty and StatusText falls back to the bare code.
  const Case cases[] = {
      {200, "OK", "200 OK"},
      {204, "No Content", "204 No Content"},
      {400, "Bad Request", "400 Bad Request"},
      {401, "Unauthorized", "401 Unauthorized"},
      {404, "Not Found", "404 Not Found"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {599, "", "599"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReasonPhrase(c.status), c.reason) << c.status;
    EXPECT_EQ(StatusText(c.status), c.text) << c.status;
  }
}

}  // namespace
}  // namespace tarvel::base
