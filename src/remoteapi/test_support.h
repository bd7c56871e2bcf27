#ifndef TARVEL_REMOTEAPI_TEST_SUPPORT_H_
#define TARVEL_REMOTEAPI_TEST_SUPPORT_H_

// Helpers shared by the remoteapi tests.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "remoteapi/token_source.h"

namespace tarvel::remoteapi::testing {

// Hands out tokens[0] until a refresh moves it to the next one; counts the
// calls and remembers which tokens were reported as rejected.
class ScriptedTokens : public TokenSource {
 public:
  explicit ScriptedTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++token_calls_;
    if (token_error_) return base::Fail(*token_error_);
    return tokens_[current_];
  }

  base::Result<std::string> ForceRefresh(const base::Context&, std::string_view rejected) override {
    std::lock_guard lock(mu_);
    ++refresh_calls_;
    rejected_.emplace_back(rejected);
    if (refresh_error_) return base::Fail(*refresh_error_);
    if (current_ + 1 < tokens_.size()) ++current_;
    return tokens_[current_];
  }

  void FailToken(base::Error err) {
    std::lock_guard lock(mu_);
    token_error_ = std::move(err);
  }
  void FailRefresh(base::Error err) {
    std::lock_guard lock(mu_);
    refresh_error_ = std::move(err);
  }
  int token_calls() {
    std::lock_guard lock(mu_);
    return token_calls_;
  }
  int refresh_calls() {
    std::lock_guard lock(mu_);
    return refresh_calls_;
  }
  std::vector<std::string> rejected() {
    std::lock_guard lock(mu_);
    return rejected_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tokens_;  // guarded by mu_, like every field below
  size_t current_ = 0;
  int token_calls_ = 0;
  int refresh_calls_ = 0;
  std::vector<std::string> rejected_;
  std::optional<base::Error> token_error_;
  std::optional<base::Error> refresh_error_;
};

// Content from memory; optionally not rewindable or failing after a count.
class MemoryBody : public base::BodySource {
 public:
  MemoryBody(std::string data, bool rewindable, size_t fail_at = std::string::npos)
      : data_(std::move(data)), rewindable_(rewindable), fail_at_(fail_at) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= fail_at_) return base::Fail("read report.pdf: input/output error");
    size_t n = std::min({buf.size(), data_.size() - pos_, fail_at_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  bool CanRewind() const override { return rewindable_; }
  base::Status Rewind() override {
    ++rewinds;
    pos_ = 0;
    return {};
  }
  std::optional<uint64_t> Size() const override { return size; }
  int rewinds = 0;
  std::optional<uint64_t> size;  // announced when set

 private:
  std::string data_;
  bool rewindable_;
  size_t fail_at_;
  size_t pos_ = 0;
};

// What the recording server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;                     // empty for a multipart form: see `parts`
  httplib::MultipartFormDataMap parts;  // name -> filename, content_type, content

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  httplib::Headers headers;  // besides Content-Type
};

// An HTTP server on 127.0.0.1 that records every request and answers them
// with scripted replies in order (200 "{}" once the script is used up).
class RecordingServer {
 public:
  RecordingServer() {
    server_.set_keep_alive_max_count(10000);
    server_.set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.headers, req.body, req.files});
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else {
          reply.body = "{}";
        }
      }
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;  // guarded by mu_
  std::deque<Reply> script_;       // guarded by mu_
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel and requests are sent, but no answer ever comes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvel::remoteapi::testing

#endif  // TARVEL_REMOTEAPI_TEST_SUPPORT_H_
