#ifndef TARVEL_TESTS_E2E_RELEASE_HOST_H_
#define TARVEL_TESTS_E2E_RELEASE_HOST_H_

// Test-only: a release host on the fixed loopback port that the update test
// agents are built to ask, serving the files of a folder under
// /tarvel-agent-installer/stable/ (a file's name is the last part of its
// address).

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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
      const std::filesystem::path file = dir_ / std::filesystem::path(req.path).filename();
      std::ifstream in(file, std::ios::binary);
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
                               [body, pace](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pace);
                                 const size_t n = std::min<size_t>(100'000, body->size() - offset);
                                 return sink.write(body->data() + offset, n);
                               });
    });
    bound_ = server_.bind_to_port("127.0.0.1", UPDATE_HOST_PORT);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // False when the port was taken: the test cannot run.
  bool bound() const { return bound_; }

 private:
  std::filesystem::path dir_;
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
};

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_RELEASE_HOST_H_
