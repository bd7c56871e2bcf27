#include "services/loopback_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/http_client.h"

namespace tarvel::services {
namespace {

using namespace std::chrono_literals;

std::string Url(int port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

base::Result<base::HttpResponse> Get(const std::string& url) {
  base::CancelableContext scope = base::WithTimeout(base::Context::Background(), 20s);
  auto got = base::HttpClient::Create()->Do(scope.ctx, base::HttpRequest{.url = url});
  scope.cancel();
  return got;
}

// A TCP connection to 127.0.0.1:port that sends nothing.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  return fd;
}

base::ServerResponse Text(std::string body) {
  base::ServerResponse r{.body = std::move(body)};
  r.SetHeader("Content-Type", "text/plain");
  return r;
}

TEST(LoopbackListenerTest, AnswersOnLoopbackAndClosesThePortWhenDestroyed) {
  auto listener = LoopbackListener::Start(
      [](const base::ServerRequest& req) { return Text(req.method + " " + req.path); }, {});
  ASSERT_TRUE(listener) << listener.error().Message();
  int port = (*listener)->port();

  auto answer = Get(Url(port, "/any/path?x=1"));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->body, "GET /any/path");
  EXPECT_EQ(answer->Header("Referrer-Policy"), "no-referrer");
  // One request per connection.
  EXPECT_EQ(answer->Header("Connection"), "close");

  listener->reset();
  EXPECT_FALSE(Get(Url(port)));
}

TEST(LoopbackListenerTest, ShutdownWaitsForARequestInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto listener = LoopbackListener::Start(
      [&entered, released](const base::ServerRequest&) {
        entered.set_value();
        released.wait();
        return Text("finished");
      },
      {.shutdown_grace = 20s});
  ASSERT_TRUE(listener) << listener.error().Message();
  int port = (*listener)->port();

  auto answer = std::async(std::launch::async, [port] { return Get(Url(port)); });
  entered.get_future().wait();
  std::thread shutdown([&listener] { listener->reset(); });
  release.set_value();
  shutdown.join();

  base::Result<base::HttpResponse> got = answer.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "finished");
}

TEST(LoopbackListenerTest, ASilentConnectionIsClosedAtTheShutdown) {
  auto listener = LoopbackListener::Start([](const base::ServerRequest&) { return Text(""); },
                                          {.request_deadline = 60s, .shutdown_grace = 20s});
  ASSERT_TRUE(listener) << listener.error().Message();
  int port = (*listener)->port();
  int silent = Connect(port);
  // Connections are accepted in order: once a later one is answered, the
  // silent one is held by the server.
  ASSERT_TRUE(Get(Url(port)));

  listener->reset();

  // Closed by the shutdown itself, long before its deadline: the read sees
  // the end at once.
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  ::close(silent);
  EXPECT_FALSE(Get(Url(port)));
}

TEST(LoopbackListenerTest, FailsWhenNoSocketCanBeMade) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build test memory through a pipe,
  // which they cannot make without descriptors, and then misreport.
  GTEST_SKIP() << "needs descriptors to be exhausted, which the sanitizer build cannot stand";
#endif
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor below the lowest free one is in use; allowing no more
  // than those leaves none for a socket.
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto listener = LoopbackListener::Start([](const base::ServerRequest&) { return Text(""); }, {});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Message(), "cannot listen on 127.0.0.1: Too many open files");
}

}  // namespace
}  // namespace tarvel::services
