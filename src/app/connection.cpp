/*
 * Assembles everything one server binding needs from its address and OAuth endpoints: a token
 * client for those endpoints, a session that keeps tokens in the app's secret store under its
 * clock, an API client that takes its tokens from that session, and a sync supervisor that shares
 * the API client with the app's stores, notifier and an inotify-based watcher. Nothing is
 * installed into App here; the caller decides when the result becomes current.
 */
#include "app/app.h"
#include "syncengine/inotify_watcher.h"

namespace tarvel::app {

std::shared_ptr<const Connection> App::newConnection(const std::string& server_url,
                                                     const auth::Endpoints& endpoints) const {
  auth::TokenClient tokens{hc_, endpoints.TokenURL, endpoints.RevokeURL,
                           std::string(auth::kClientID)};
  auto session = std::make_shared<auth::Session>(tokens, secrets_, *clock_);
  auto api = std::make_shared<remoteapi::Client>(remoteapi::Client{
      .BaseURL = server_url, .HC = hc_, .Tokens = session, .DeviceID = deviceID_});
  // Workers per mapping and the queue cap stay at the engine's defaults.
  std::shared_ptr<syncengine::Supervisor> supervisor =
      syncengine::NewSupervisor({.API = api,
                                 .Mappings = mappings_,
                                 .Manifest = manifest_,
                                 .Jobs = jobs_,
                                 .State = appState_,
                                 .Notify = notify_,
                                 .DeviceID = deviceID_,
                                 .Clock = clock_,
                                 .Watcher = syncengine::InotifyWatchers(),
                                 .OwnDataDir = dataDir_});
  // The token client is moved in last, after the session was built from it; SignOut later uses
  // this member for revocation.
  return std::make_shared<const Connection>(Connection{.ServerURL = server_url,
                                                       .Endpoints = endpoints,
                                                       .Tokens = std::move(tokens),
                                                       .Session = std::move(session),
                                                       .API = std::move(api),
                                                       .Supervisor = std::move(supervisor)});
}

}  // namespace tarvel::app
