#ifndef TARVEL_APP_CONNECTION_H_
#define TARVEL_APP_CONNECTION_H_

#include <memory>
#include <string>

#include "auth/discovery.h"
#include "auth/session.h"
#include "auth/tokenclient.h"
#include "remoteapi/client.h"
#include "syncengine/supervisor.h"

namespace tarvel::app {

// Everything that exists only while the agent is bound to one server. Built
// whole, installed in App under its lock, and torn down whole; never changed
// in place, so holders keep using it safely after it was detached.
struct Connection {
  std::string ServerURL;  // canonical server address
  auth::Endpoints Endpoints;
  auth::TokenClient Tokens;
  std::shared_ptr<auth::Session> Session;
  std::shared_ptr<remoteapi::Client> API;
  std::shared_ptr<syncengine::Supervisor> Supervisor;
};

}  // namespace tarvel::app

#endif  // TARVEL_APP_CONNECTION_H_
