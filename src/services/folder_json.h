#ifndef TARVEL_SERVICES_FOLDER_JSON_H_
#define TARVEL_SERVICES_FOLDER_JSON_H_

#include <nlohmann/json.hpp>

#include "remoteapi/records.h"

namespace tarvel::services {

// The server's folder records passed on to the front end with the server's
// member names: {"id", "name", "parent_id" (or null), "document_type_name"
// (or null), "can_create_subfolders", "accepts_documents"}.
nlohmann::ordered_json ToJson(const remoteapi::Folder& folder);
// {"items": [folders], "has_more"}.
nlohmann::ordered_json ToJson(const remoteapi::FolderPage& page);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_FOLDER_JSON_H_
