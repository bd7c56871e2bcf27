#ifndef TARVEL_SERVICES_BINDINGS_H_
#define TARVEL_SERVICES_BINDINGS_H_

// The method tables of the four services, under the names the front end
// calls them by ("MappingService" / "CreateMapping", ...).

#include <memory>

#include "services/auth_service.h"
#include "services/bound_method.h"
#include "services/mapping_service.h"
#include "services/sync_service.h"
#include "services/system_service.h"

namespace tarvel::services {

// BeginLogin(address), GetAuthState(), Logout().
BoundService Bind(std::shared_ptr<AuthService> service);
// ChooseSourceDirectory(), ValidateSource(path), ListRemoteFolders(parent
// id or null, page), ListMappings(), CreateMapping(name, source path,
// directory id, remote folder name), SetPaused(id, paused),
// DeleteMapping(id), ScanNow(id).
BoundService Bind(std::shared_ptr<MappingService> service);
// GetStatuses().
BoundService Bind(std::shared_ptr<SyncService> service);
// GetAppInfo(), GetIdentity(), ClearIdentity(), SetStartAtLogin(enabled).
BoundService Bind(std::shared_ptr<SystemService> service);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_BINDINGS_H_
