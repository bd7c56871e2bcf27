#include "base/loopback_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "testutil/slow_peers.h"

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;
using testutil::RawPeer;
using testutil::WaitUntil;

constexpr auto kPatience = 60s;

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::unique_ptr<LoopbackServer> StartServer(LoopbackServerOptions options) {
  auto started = LoopbackServer::Start(std::move(options));
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  return started ? std::move(*started) : nullptr;
}

Result<HttpResponse> Send(int port, HttpRequest request, Duration bound = kPatience) {
  request.url = fmt::format("http://127.0.0.1:{}{}", port, request.url);
  CancelableContext ctx = WithTimeout(Context::Background(), bound);
  auto answer = HttpClient::Create()->Do(ctx.ctx, request);
  ctx.cancel();
  return answer;
}

ServerResponse Text(int status, std::string body) {
  ServerResponse r{.status = status, .body = std::move(body)};
  r.SetHeader("Content-Type", "text/plain");
  return r;
}

TEST(LoopbackServerTest, AnswersWithTheHandlersResponseAndTheDefaultHeaders) {
  std::atomic<int> handled{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest& req, const Context&) {
            ++handled;
            ServerResponse r = Text(201, fmt::format("{} {} state={} x-test={} body={}", req.method,
                                                     req.path, req.QueryValue("state"),
                                                     req.Header("x-TEST").value_or("-"), req.body));
            r.SetHeader("Cache-Control", "public");
            r.SetHeader("Content-Length", "1");  // the server frames the body itself
            return r;
          },
      .default_headers = {{"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}},
  });
  ASSERT_NE(server, nullptr);

  auto got = Send(server->port(),
                  {.url = "/a/b%2Fc?state=s%201&state=two&flag", .headers = {{"X-Test", "yes"}}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "GET /a/b%2Fc state=s 1 x-test=yes body=");
  EXPECT_EQ(got->Header("Referrer-Policy"), "no-referrer");
  // The handler's own header wins over the default of that name.
  EXPECT_EQ(got->Header("Cache-Control"), "public");
  EXPECT_EQ(got->Header("Connection"), "close");

  auto posted = Send(server->port(), {.method = "POST", .url = "/p", .body = "hello"});
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(posted->body, "POST /p state= x-test=- body=hello");
  EXPECT_EQ(handled, 2);
}

// The server's own answers, and a refusal by the admission check that keeps
// the handler and the body out.
TEST(LoopbackServerTest, RefusedRequestsNeverReachTheHandler) {
  std::atomic<int> handled{0};
  std::atomic<size_t> admitted_body_bytes{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest&, const Context&) {
            ++handled;
            return Text(200, "ok");
          },
      .admit = [&](const ServerRequest& req) -> std::optional<ServerResponse> {
        admitted_body_bytes += req.body.size();
        if (req.Header("X-Refuse")) return Text(403, "refused");
        return std::nullopt;
      },
      .error_answer =
          [](const ServerRequest& req, int status) {
            return Text(status, fmt::format("own {} {}", status, req.path));
          },
      .limits = {.max_head_bytes = 4096, .max_body_bytes = 1000},
  });
  ASSERT_NE(server, nullptr);
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"refused with a large body on its way",
       "POST /r HTTP/1.1\r\n" + host + "X-Refuse: 1\r\nContent-Length: 50000000\r\n\r\n" +
           std::string(10000, 'b'),
       403, "refused"},
      {"declared body over the limit",
       "POST /big HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'b'),
       413, "own 413 /big"},
      {"chunked body over the limit",
       "POST /chunks HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + "3e8\r\n" +
           std::string(1000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n",
       413, "own 413 /chunks"},
      {"head over the limit",
       "GET /h HTTP/1.1\r\n" + host + "X-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431,
       "own 431 "},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400, "own 400 "},
      {"absolute target", "GET http://127.0.0.1/x HTTP/1.1\r\n" + host + "\r\n", 400, "own 400 "},
  };
  for (const Case& c : cases) {
    RawPeer peer(server->port());
    peer.Send(c.request);
    ASSERT_TRUE(WaitUntil(kPatience, "the server to answer and close: " + c.name,
                          [&] { return peer.ClosedByServer(); }));
    const std::string& answer = peer.Received();
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << answer;
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(admitted_body_bytes, 0u);
}

// Kinds of peers that never complete a request in time: each is dropped
// once the request deadline has passed, although it keeps sending well
// within any per-read timeout.
TEST(LoopbackServerTest, SlowAndIdlePeersAreDroppedAtTheDeadline) {
  std::atomic<int> handled{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest&, const Context&) {
            ++handled;
            return Text(200, "ok");
          },
      .limits = {.request_deadline = 1s},
  });
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name;
    std::string at_once;  // sent on connecting
    std::string trickle;  // then one byte per 100 ms
  };
  const std::vector<Case> cases = {
      {"header byte by byte", "",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(1000, 'x') + "\r\n\r\n"},
      {"whole head, then a slow body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
       std::string(1000, 'b')},
      {"connects and sends nothing", "", ""},
  };
  for (const Case& c : cases) {
    RawPeer peer(server->port());
    ASSERT_TRUE(peer.Send(c.at_once)) << c.name;
    size_t sent = 0;
    bool closed = WaitUntil(kPatience, "the server to drop a peer that " + c.name, [&] {
      if (peer.ClosedByServer()) return true;
      if (sent < c.trickle.size() && peer.Send(c.trickle.substr(sent, 1))) ++sent;
      std::this_thread::sleep_for(80ms);
      return false;
    });
    EXPECT_TRUE(closed) << c.name;
    // Dropped while it was still sending, with nothing answered.
    if (!c.trickle.empty()) {
      EXPECT_LT(sent, c.trickle.size()) << c.name;
    }
    EXPECT_EQ(peer.Received(), "") << c.name;
  }
  EXPECT_EQ(handled, 0);
}

TEST(LoopbackServerTest, AStreamToAPeerThatStopsReadingEndsAtTheWriteDeadline) {
  std::promise<void> stream_ended;
  auto server = StartServer({
      .handler =
          [&](const ServerRequest&, const Context&) {
            ServerResponse r;
            r.SetHeader("Content-Type", "text/event-stream");
            // Ends (and so fulfils the promise) when the response is dropped.
            auto ended = std::shared_ptr<void>(nullptr, [&](void*) { stream_ended.set_value(); });
            r.stream = [ended](const Context&) -> std::optional<std::string> {
              return std::string(64 * 1024, 'e');
            };
            return r;
          },
      .limits = {.write_deadline = 1s},
  });
  ASSERT_NE(server, nullptr);
  RawPeer reader(server->port());
  reader.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The peer reads nothing, so the socket buffers fill and a write stalls.
  EXPECT_EQ(stream_ended.get_future().wait_for(kPatience), std::future_status::ready)
      << "waited for the stream to a peer that reads nothing to end";
}

TEST(LoopbackServerTest, LimitsConnectionsPerPeerAndInAll) {
  Gate gate;
  std::atomic<int> waiting{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest& req, const Context&) {
            if (req.path == "/wait") {
              ++waiting;
              gate.Pass();
            }
            return Text(200, "ok " + req.path);
          },
      .limits = {.max_connections = 6, .max_connections_per_peer = 3, .max_handlers = 6},
  });
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto ask = [](RawPeer& peer, const std::string& path) {
    return peer.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };
  auto answered = [](RawPeer& peer, const std::string& what) {
    bool closed = WaitUntil(kPatience, what, [&] { return peer.ClosedByServer(); });
    return closed && peer.Received().starts_with("HTTP/1.1 200 ");
  };
  // Idle peers: A1..A3 from one address fill its share; A4 makes the server
  // drop A1, the oldest.
  std::vector<std::unique_ptr<RawPeer>> a;
  for (int i = 0; i < 4; ++i) {
    a.push_back(std::make_unique<RawPeer>(port, "127.0.0.2"));
    if (i == 0) {
      // A request answered proves the server has taken A1 in.
      RawPeer probe(port, "127.0.0.9");
      ask(probe, "/probe");
      ASSERT_TRUE(answered(probe, "the probe's answer"));
    }
  }
  ASSERT_TRUE(WaitUntil(kPatience, "the oldest peer of 127.0.0.2 to be dropped",
                        [&] { return a[0]->ClosedByServer(); }));
  EXPECT_EQ(a[0]->Received(), "");
  // B1..B3 from another address make six in all; C1 makes the server drop
  // the oldest of all, A2.
  std::vector<std::unique_ptr<RawPeer>> b;
  for (int i = 0; i < 3; ++i) b.push_back(std::make_unique<RawPeer>(port, "127.0.0.3"));
  RawPeer c1(port, "127.0.0.4");
  ASSERT_TRUE(WaitUntil(kPatience, "the oldest peer in all (A2) to be dropped",
                        [&] { return a[1]->ClosedByServer(); }));
  // The others were kept: each is answered now.
  for (RawPeer* peer : {a[2].get(), a[3].get(), b[0].get(), b[1].get(), b[2].get(), &c1}) {
    ask(*peer, "/kept");
    EXPECT_TRUE(answered(*peer, "a kept peer's answer"));
  }

  // Six requests with their handler fill the server: a seventh connection is
  // closed unanswered, the six are answered once their handlers finish.
  std::vector<std::unique_ptr<RawPeer>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<RawPeer>(port, i < 3 ? "127.0.0.5" : "127.0.0.6"));
    ask(*busy.back(), "/wait");
  }
  ASSERT_TRUE(WaitUntil(kPatience, "six handlers to wait", [&] { return waiting == 6; }));
  RawPeer extra(port, "127.0.0.7");
  EXPECT_TRUE(WaitUntil(kPatience, "the connection beyond the busy ones to be closed",
                        [&] { return extra.ClosedByServer(); }));
  EXPECT_EQ(extra.Received(), "");
  gate.Open();
  for (auto& peer : busy) EXPECT_TRUE(answered(*peer, "a busy request's answer"));
}

// A peer that asks for an answer and reads none of it holds its connection
// only until room is needed: then it goes before any request that is with
// its handler, and long before its write deadline.
TEST(LoopbackServerTest, APeerThatDoesNotReadItsAnswerMakesRoom) {
  constexpr size_t kBig = 64 << 20;  // far more than the socket buffers hold
  std::atomic<bool> big_answered{false};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest& req, const Context&) {
            if (req.path != "/big") return Text(200, "ok");
            ServerResponse big = Text(200, std::string(kBig, 'x'));
            big_answered = true;
            return big;
          },
      .limits = {.write_deadline = 600s, .max_connections = 1},
  });
  ASSERT_NE(server, nullptr);
  RawPeer stalled(server->port());
  stalled.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil(kPatience, "the big answer to be handed to the server",
                        [&] { return big_answered.load(); }));
  // Until the server writes the answer, the request is still with its
  // handler and a new connection is closed; so try again.
  EXPECT_TRUE(WaitUntil(kPatience, "a later request to be answered", [&] {
    RawPeer later(server->port());
    later.Send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    WaitUntil(kPatience, "the later request's connection to end",
              [&] { return later.ClosedByServer(); });
    return later.Received().starts_with("HTTP/1.1 200 ");
  }));
  ASSERT_TRUE(WaitUntil(kPatience, "the stalled peer's connection to be dropped",
                        [&] { return stalled.ClosedByServer(); }));
  EXPECT_LT(stalled.Received().size(), kBig);
}

TEST(LoopbackServerTest, HandlersBeyondTheCapAreAnswered503) {
  Gate gate;
  std::atomic<int> entered{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest&, const Context&) {
            ++entered;
            gate.Pass();
            return Text(200, "done");
          },
      .limits = {.max_handlers = 2},
  });
  ASSERT_NE(server, nullptr);
  std::vector<std::future<Result<HttpResponse>>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Send(server->port(), {.url = "/"}); }));
  }
  ASSERT_TRUE(WaitUntil(kPatience, "two handlers to run", [&] { return entered == 2; }));
  auto refused = Send(server->port(), {.url = "/third"});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(entered, 2);
  gate.Open();
  for (auto& f : held) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "done");
  }
  // Room again once they are done.
  auto again = Send(server->port(), {.url = "/"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 200);
}

// Calls go on being answered while 64 peers trickle request heads and 2,000
// idle connections come back as fast as they are dropped; the descriptors
// the server holds stay within its limit.
TEST(LoopbackServerTest, RealCallsAreAnsweredBesideSlowAndIdlePeers) {
  constexpr size_t kSlow = 64;
  constexpr size_t kIdle = 2000;
  const LoopbackServerLimits limits;
  if (testutil::RaiseDescriptorLimit() < kSlow + kIdle + limits.max_connections + 256) {
    GTEST_SKIP() << "the descriptor limit is too low for this many peers";
  }
  auto server = StartServer({
      .handler = [](const ServerRequest& req, const Context&) { return Text(200, req.path); },
  });
  ASSERT_NE(server, nullptr);
  const size_t before = testutil::OpenDescriptors();
  testutil::SlowPeers peers(server->port(), kSlow, kIdle, 200ms);
  ASSERT_TRUE(WaitUntil(kPatience, "every slow and idle peer to connect once",
                        [&] { return peers.AllConnected(); }));

  std::atomic<bool> calling{true};
  std::atomic<size_t> most_descriptors{0};
  std::thread counter([&] {
    while (calling) {
      size_t n = testutil::OpenDescriptors();
      if (n > most_descriptors) most_descriptors = n;
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr Duration kCallBound = 10s;
  Duration slowest{};
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = Send(server->port(), {.url = fmt::format("/call/{}", i)}, kCallBound);
    Duration took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    ASSERT_TRUE(got) << "call " << i << " not answered within 10 s: " << got.error().Message();
    EXPECT_EQ(got->body, fmt::format("/call/{}", i));
  }
  calling = false;
  counter.join();
  std::cout << "slowest of 40 calls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms; peers dropped by the server: " << peers.Dropped()
            << "; most descriptors: " << most_descriptors << " (" << before << " before)\n";
  // The peers' own sockets, the server's share (its connections, one being
  // accepted) and the calls' few.
  EXPECT_LE(most_descriptors, before + kSlow + kIdle + limits.max_connections + 32);
  EXPECT_GT(peers.Dropped(), 0u);
}

TEST(LoopbackServerTest, StopEndsStreamsAndSlowPeersPromptly) {
  std::promise<void> streaming;
  std::atomic<int> pieces{0};
  auto server = StartServer({
      .handler =
          [&](const ServerRequest&, const Context&) {
            ServerResponse r;
            r.SetHeader("Content-Type", "text/event-stream");
            r.stream = [&](const Context& ctx) -> std::optional<std::string> {
              if (pieces++ == 0) {
                streaming.set_value();
                return std::string(": open\n\n");
              }
              // Waits for events that never come, until the server stops.
              std::mutex mu;
              std::condition_variable_any cv;
              std::unique_lock lock(mu);
              ctx.Wait(cv, lock, [] { return false; });
              return std::nullopt;
            };
            return r;
          },
  });
  ASSERT_NE(server, nullptr);
  RawPeer stream(server->port());
  stream.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(streaming.get_future().wait_for(kPatience), std::future_status::ready);
  testutil::SlowPeers peers(server->port(), 16, 100, 100ms);
  ASSERT_TRUE(
      WaitUntil(kPatience, "the slow peers to connect", [&] { return peers.AllConnected(); }));

  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready)
      << "waited for Stop to return beside a stream and slow peers";
  EXPECT_TRUE(WaitUntil(kPatience, "the stream's connection to close",
                        [&] { return stream.ClosedByServer(); }));
  EXPECT_NE(stream.Received().find(": open\n\n"), std::string::npos) << stream.Received();
  // The port is closed: nothing is answered any more.
  EXPECT_FALSE(Send(server->port(), {.url = "/"}, 10s));
}

// A handler that outlives the grace period finishes on its own thread after
// the server is gone, touching only what it holds.
TEST(LoopbackServerTest, AHandlerRunningPastTheGraceFinishesAfterTheServerIsGone) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto server = StartServer({
      .handler =
          [gate, entered, finished](const ServerRequest&, const Context&) {
            entered->set_value();
            gate->Pass();
            finished->set_value();
            return Text(200, "late");
          },
      .limits = {.shutdown_grace = 100ms},
  });
  ASSERT_NE(server, nullptr);
  RawPeer peer(server->port());
  peer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(entered->get_future().wait_for(kPatience), std::future_status::ready);
  server.reset();
  EXPECT_TRUE(WaitUntil(kPatience, "the connection to close at the stop",
                        [&] { return peer.ClosedByServer(); }));
  EXPECT_EQ(peer.Received(), "");
  gate->Open();
  EXPECT_EQ(finished->get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace tarvel::base
