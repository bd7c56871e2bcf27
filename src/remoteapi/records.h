#ifndef TARVEL_REMOTEAPI_RECORDS_H_
#define TARVEL_REMOTEAPI_RECORDS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tarvel::remoteapi {

// Records of the sync API's wire format. Decoding ignores members a record
// does not list and leaves missing or null members at their zero value; a
// member of the wrong type is a decoding error.

struct Device {
  std::string ID;                            // id
  int64_t UserID = 0;                        // user_id
  std::string Name;                          // name
  std::string Platform;                      // platform
  std::string AppVersion;                    // app_version
  std::optional<base::TimePoint> RevokedAt;  // revoked_at, RFC 3339 or null
};

struct Identity {
  std::string FullName;  // full_name
  std::string Email;     // email
};

struct Folder {
  int64_t ID = 0;                               // id
  std::string Name;                             // name
  std::optional<int64_t> ParentID;              // parent_id
  std::optional<std::string> DocumentTypeName;  // document_type_name
  bool CanCreateSubfolders = false;             // can_create_subfolders
  bool AcceptsDocuments = false;                // accepts_documents
};

struct FolderPage {
  std::vector<Folder> Items;  // items
  bool HasMore = false;       // has_more
};

// The server's record of a mapping (the local one is mapping::Mapping).
struct Mapping {
  int64_t ID = 0;           // id
  std::string DeviceID;     // device_id
  int64_t DirectoryID = 0;  // directory_id
  std::string Name;         // name
  bool Enabled = false;     // enabled
};

struct UploadResult {
  int64_t DocumentID = 0;     // document_id
  int64_t FileID = 0;         // file_id
  std::string SHA256;         // sha256
  int64_t Size = 0;           // size
  bool Created = false;       // created
  bool Deduplicated = false;  // deduplicated
  bool Flattened = false;     // flattened
  int64_t DirectoryID = 0;    // directory_id
};

base::Result<Device> DecodeDevice(const nlohmann::json& value);
// The identity is the member `user` of the answer object.
base::Result<Identity> DecodeIdentityAnswer(const nlohmann::json& value);
base::Result<FolderPage> DecodeFolderPage(const nlohmann::json& value);
base::Result<Mapping> DecodeMapping(const nlohmann::json& value);
base::Result<std::vector<Mapping>> DecodeMappings(const nlohmann::json& value);
base::Result<UploadResult> DecodeUploadResult(const nlohmann::json& value);

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_RECORDS_H_
