#ifndef TARVEL_DEVSERVER_ROUTES_H_
#define TARVEL_DEVSERVER_ROUTES_H_

#include <httplib.h>

#include "devserver/service.h"

namespace tarvel::devserver {

// Discovery, the authorization page, the token and revocation endpoints.
void RegisterOAuthRoutes(Service& svc, httplib::Server& http);
// The JSON routes of /api/v1: identity, devices, folders and mappings.
void RegisterApiRoutes(Service& svc, httplib::Server& http);
// POST /api/v1/sync/uploads.
void RegisterUploadRoute(Service& svc, httplib::Server& http);
// The /_dev/ admin API.
void RegisterAdminRoutes(Service& svc, httplib::Server& http);

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_ROUTES_H_
