#include "services/loopback_listener.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

namespace tarvel::services {

struct LoopbackListener::Serving {
  httplib::Server http;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu: the accept loop and its workers are done
};

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(Handler handler,
                                                                        Limits limits) {
  auto serving = std::make_shared<Serving>();
  httplib::Server& http = serving->http;
  // One request per connection: nothing stays idle to hold up the shutdown.
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(limits.header_read.count());
  http.set_read_timeout(limits.header_read.count(), 0);
  http.set_default_headers({{"Referrer-Policy", "no-referrer"}});
  // Every method and path goes to the handler, which routes by itself.
  http.set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        handler(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });

  errno = 0;
  int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int err = errno;
    return base::Fail(err != 0 ? fmt::format("cannot listen on 127.0.0.1: {}", strerror(err))
                               : std::string("cannot listen on 127.0.0.1"));
  }
  std::thread thread([serving] {
    serving->http.listen_after_bind();
    {
      std::lock_guard lock(serving->mu);
      serving->ended = true;
    }
    serving->cv.notify_all();
  });
  // stop() only acts on a running accept loop.
  while (!http.is_running()) {
    std::unique_lock lock(serving->mu);
    if (serving->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return serving->ended; })) {
      lock.unlock();
      thread.join();
      return base::Fail("cannot listen on 127.0.0.1: the accept loop ended at once");
    }
  }
  return std::unique_ptr<LoopbackListener>(
      new LoopbackListener(std::move(serving), std::move(thread), port, limits.shutdown_grace));
}

LoopbackListener::LoopbackListener(std::shared_ptr<Serving> serving, std::thread thread, int port,
                                   base::Duration grace)
    : serving_(std::move(serving)), thread_(std::move(thread)), port_(port), grace_(grace) {}

LoopbackListener::~LoopbackListener() {
  serving_->http.stop();
  bool ended;
  {
    std::unique_lock lock(serving_->mu);
    ended = serving_->cv.wait_for(lock, grace_, [this] { return serving_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    // The thread owns the server through its own reference and ends once
    // the remaining connections are done.
    thread_.detach();
  }
}

}  // namespace tarvel::services
