#ifndef TARVEL_SHELL_BRIDGE_SERVER_H_
#define TARVEL_SHELL_BRIDGE_SERVER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "shell/assets.h"
#include "shell/calls.h"
#include "shell/json.h"

namespace tarvel::shell {

struct ServerOptions {
  // The bound methods, served at POST /api/call/<Service>/<Method>.
  CallRegistry calls;
  // The front end's files; nullptr serves the placeholder page over `calls`.
  std::shared_ptr<const AssetHandler> assets;
  // Where to write the launch address (LaunchFilePath); empty: nowhere.
  std::string launch_file;
  // Times the keep-alive comments of the event streams; nullptr: the system
  // clock.
  base::Clock* clock = nullptr;
};

// The UI bridge: the front end's HTTP server on 127.0.0.1 and a free port.
//
//   GET  /?token=<launch token>          the page, with a fresh session secret
//                                        in <meta name="tarvel-session">
//   GET  /, other paths                  the front end's files
//   POST /api/call/<Service>/<Method>    body: JSON array of arguments;
//                                        200 {"result": ...} or 422 {"error": ...}
//   GET  /api/events                     Server-Sent Events, one per Emit
//
// Every request must name the server by its own Host and carry no foreign
// Origin (403). Everything under /api/ needs the header
// "X-Tarvel-Session: <session secret>" (401): the page keeps the secret in
// its own per-origin storage, so unlike a cookie, which a browser sends to
// every port of 127.0.0.1, no page of another local server can present it.
// Calls also need "X-Tarvel-Request: 1" (403), an application/json body (415)
// of at most 1 MiB (413) nested at most base::kMaxJsonDepth deep (400).
// Refused requests never reach a handler, and their bodies are not read.
// Every answer carries no-referrer, nosniff, a Content-Security-Policy
// without inline script or framing, and Cache-Control: no-store unless a
// front-end file names its own; no CORS header is ever sent; no cookie is
// set. The launch token, session secrets and request bodies are never logged.
// Slow and idle peers cannot starve the page (base::LoopbackServer).
//
//   CallRegistry calls;
//   calls.Bind("SyncService", "GetStatuses", handler);
//   TARVEL_ASSIGN_OR_RETURN(auto server, BridgeServer::Start({.calls = std::move(calls)}));
//   OpenWindow(server->LaunchURL());
//   bridge->pump([&](const std::string& name, const Json& data) { server->Emit(name, data); });
//
// Start ignores SIGPIPE for the process: a page that went away must make a
// write fail, not end the agent. Every method is safe from any thread.
class BridgeServer {
 public:
  // Binds a free port on 127.0.0.1, makes the launch token, starts serving
  // and writes the launch file when one is named.
  static base::Result<std::unique_ptr<BridgeServer>> Start(ServerOptions options);
  ~BridgeServer();  // stops
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Ends the event streams, cancels running calls' contexts, gives them a
  // moment to answer and removes the launch file. Idempotent.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>/?token=<launch token>". Secret: for the window
  // and the launch file only, never for the log.
  std::string LaunchURL() const;
  // "http://127.0.0.1:<port>/", safe to log.
  std::string Address() const;

  // Sends the event to every connected page; never waits for one.
  void Emit(std::string_view name, const Json& payload);

 private:
  struct Impl;
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_BRIDGE_SERVER_H_
