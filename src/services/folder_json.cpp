/*
 * Turns the server's folder records into the JSON the front end reads, keeping the server's member
 * names and order and writing absent optional values as null.
 */
#include "services/folder_json.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const remoteapi::Folder& folder) {
  nlohmann::ordered_json out = {{"id", folder.ID}, {"name", folder.Name}};
  // An absent parent is written as an explicit null, so the member is present even for folders
  // without a parent.
  out["parent_id"] = folder.ParentID ? nlohmann::ordered_json(*folder.ParentID) : nullptr;
  out["document_type_name"] =
      folder.DocumentTypeName ? nlohmann::ordered_json(*folder.DocumentTypeName) : nullptr;
  out["can_create_subfolders"] = folder.CanCreateSubfolders;
  out["accepts_documents"] = folder.AcceptsDocuments;
  return out;
}

nlohmann::ordered_json ToJson(const remoteapi::FolderPage& page) {
  // Starting from an explicit array makes an empty page dump as "items": [] rather than null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const remoteapi::Folder& folder : page.Items) items.push_back(ToJson(folder));
  return {{"items", std::move(items)}, {"has_more", page.HasMore}};
}

}  // namespace tarvel::services
