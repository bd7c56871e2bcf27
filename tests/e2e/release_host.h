#ifndef TARVEL_TESTS_E2E_RELEASE_HOST_H_
#define TARVEL_TESTS_E2E_RELEASE_HOST_H_

// Test-only: a release host on a free loopback port, serving the files of a
// folder under /tarvel-agent-installer/stable/ (a file's name is the last
// part of its address). The test builds of the agent are pointed at it
// through the environment (ManifestEnv), so tests running at once never ask
// each other's host.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace tarvel::e2e {

class ReleaseHost {
 public:
  // `pace`: when not zero, bodies go out 100 KB at a time with this pause
  // between pieces, slowly enough to watch a download.
  explicit ReleaseHost(std::filesystem::path dir,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(0))
      : dir_(std::move(dir)) {
    server_.Get(R"(/tarvel-agent-installer/stable/.+)", [this, pace](const httplib::Request& req,
                                                                     httplib::Response& res) {
      const std::string name = std::filesystem::path(req.path).filename().string();
      if (Count(name)) {
        // Never ends; stops when the client goes.
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink& sink) {
                                           const std::string piece(64 * 1024, 'e');
                                           return sink.write(piece.data(), piece.size());
                                         });
        return;
      }
      std::ifstream in(dir_ / name, std::ios::binary);
      if (!in) {
        res.status = 404;
        return;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      auto body = std::make_shared<std::string>(ss.str());
      if (pace.count() == 0) {
        res.set_content(*body, "application/octet-stream");
        return;
      }
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body, pace](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pace);
                                 const size_t left = body->size() - offset;
                                 size_t n = std::min<size_t>(100'000, left);
                                 // Only a body of several pieces: a manifest or signature is one.
                                 if (offset > 0 && n == left && HoldingEnd()) n = left > 1 ? 1 : 0;
                                 return n == 0 || sink.write(body->data() + offset, n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // False when no port could be bound: the test cannot run.
  bool bound() const { return port_ > 0; }

  // The address a release's files are published under; `version` empty: the
  // stable channel itself, where the manifest is.
  std::string Url(const std::string& version = "") const {
    return fmt::format("http://127.0.0.1:{}/tarvel-agent-installer/stable/{}", port_,
                       version.empty() ? "" : version + "/");
  }
  // The environment entry that points a test build of the agent here.
  std::pair<std::string, std::string> ManifestEnv() const {
    return {MANIFEST_URL_ENV, Url() + "latest.json"};
  }

  // From now on `name` is answered with a body that never ends.
  void MakeEndless(const std::string& name) {
    std::lock_guard lock(mu_);
    endless_.insert(name);
  }
  // While held, a paced body of several pieces keeps back its last one and
  // trickles it a byte a pause instead (the download keeps moving, so it
  // never stalls), for a test to look at a download under way for as long
  // as it needs.
  void HoldEnd(bool hold) {
    std::lock_guard lock(mu_);
    hold_end_ = hold;
  }
  // How often `name` was asked for.
  int Requests(const std::string& name) {
    std::lock_guard lock(mu_);
    return requests_[name];
  }

 private:
  bool HoldingEnd() {
    std::lock_guard lock(mu_);
    return hold_end_;
  }
  // Counts a request for `name`; whether it is to be answered endlessly.
  bool Count(const std::string& name) {
    std::lock_guard lock(mu_);
    ++requests_[name];
    return endless_.contains(name);
  }

  std::filesystem::path dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::set<std::string> endless_;        // guarded by mu_
  std::map<std::string, int> requests_;  // guarded by mu_
  bool hold_end_ = false;                // guarded by mu_
};

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_RELEASE_HOST_H_
