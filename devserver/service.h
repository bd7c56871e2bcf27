#ifndef TARVEL_DEVSERVER_SERVICE_H_
#define TARVEL_DEVSERVER_SERVICE_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "devserver/config.h"
#include "devserver/faults.h"
#include "devserver/records.h"
#include "devserver/state.h"

namespace tarvel::devserver {

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // set on routes that stream their body
  std::string path;                      // without the route prefix
  RequestLogEntry log;                   // handlers add device and auth details
  bool drop = false;                     // close the connection without an answer
};

using Handler = std::function<void(Call&)>;

// The server's shared parts and the frame every route runs in: the Host
// check, counting, logging and fault injection.
class Service {
 public:
  Service(const Config& config, base::Clock& clock);

  const Config& config() const { return config_; }
  base::Clock& clock() const { return clock_; }
  State& state() { return state_; }
  FaultInjector& faults() { return faults_; }
  std::filesystem::path temp_dir() const { return config_.data_dir / "tmp"; }

  void set_port(int port) { port_ = port; }
  int port() const { return port_; }

  // "http://<host>" + route prefix, where <host> is the request's own Host
  // header (a loopback name; the Host check admitted it) or the bound
  // address.
  std::string Origin(const httplib::Request& req) const;
  std::string Prefix() const { return config_.base_path; }

  void Get(httplib::Server& http, const std::string& pattern, Handler handler);
  void Post(httplib::Server& http, const std::string& pattern, Handler handler);
  // A POST whose handler reads the body itself through Call::reader.
  void PostStreaming(httplib::Server& http, const std::string& pattern, Handler handler);
  void Patch(httplib::Server& http, const std::string& pattern, Handler handler);
  void Delete(httplib::Server& http, const std::string& pattern, Handler handler);

  // Checks the bearer token; on failure answers 401 ERR_UNAUTHORIZED.
  std::optional<AuthInfo> Authorize(Call& call);

  // Reads and discards a streamed body that will not be used, so that the
  // connection stays usable for the next request.
  static void DrainBody(Call& call);
  // Shuts the connection down: no answer reaches the client.
  void DropConnection(Call& call);
  // Ends the connection after this answer (its body was not read to the end).
  void CloseAfterAnswer(Call& call);

  // Waits for `d` unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);
  void RequestStop();

 private:
  void Run(Call& call, const Handler& handler);
  std::string RoutePattern(const std::string& pattern) const;

  const Config config_;
  base::Clock& clock_;
  State state_;
  FaultInjector faults_;
  std::atomic<int> port_{0};

  std::mutex stop_mu_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_SERVICE_H_
