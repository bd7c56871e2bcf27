#ifndef TARVEL_DEVSERVER_RECORDS_H_
#define TARVEL_DEVSERVER_RECORDS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "devserver/config.h"

namespace tarvel::devserver {

// Error codes of the sync API's error body {"code", "message"}.
inline constexpr char kErrUnauthorized[] = "ERR_UNAUTHORIZED";
inline constexpr char kErrDeviceRevoked[] = "ERR_DEVICE_REVOKED";
inline constexpr char kErrDeviceMismatch[] = "ERR_DEVICE_MISMATCH";
inline constexpr char kErrDeviceNotRegistered[] = "ERR_DEVICE_NOT_REGISTERED";
inline constexpr char kErrInvalidInput[] = "ERR_INVALID_INPUT";
inline constexpr char kErrFileTypeNotSupported[] = "ERR_FILE_TYPE_NOT_SUPPORTED";
inline constexpr char kErrItemNotFound[] = "ERR_ITEM_NOT_FOUND";
inline constexpr char kErrMappingDisabled[] = "ERR_MAPPING_DISABLED";
inline constexpr char kErrDirectoryNotFound[] = "ERR_DIRECTORY_NOT_FOUND";
inline constexpr char kErrIdempotencyKeyReused[] = "ERR_IDEMPOTENCY_KEY_REUSED";
inline constexpr char kErrNotFound[] = "ERR_NOT_FOUND";
inline constexpr char kErrInternal[] = "ERR_INTERNAL";

// A refused API request: the HTTP status and the error body.
struct ApiFailure {
  int status = 0;
  std::string code;
  std::string message;
};

// A refused OAuth request: the HTTP status and the RFC 6749 error body.
struct OAuthFailure {
  int status = 400;
  std::string error;
  std::string description;
};

struct Device {
  std::string id;
  int64_t user_id = 0;
  std::string name;
  std::string platform;
  std::string app_version;
  std::optional<base::TimePoint> revoked_at;
  base::TimePoint created_at{};
  base::TimePoint last_seen_at{};
};

struct Folder {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> parent_id;
  std::optional<std::string> document_type_name;
  bool can_create_subfolders = false;
  bool accepts_documents = false;
};

struct FolderPage {
  std::vector<Folder> items;
  bool has_more = false;
};

struct Mapping {
  int64_t id = 0;
  std::string device_id;
  int64_t directory_id = 0;
  std::string name;
  bool enabled = true;
  base::TimePoint created_at{};
};

// One document: the content uploaded for one relative path of one mapping's
// folder. Each distinct content is one stored file (a version).
struct Document {
  int64_t id = 0;
  int64_t directory_id = 0;
  int64_t mapping_id = 0;
  std::string device_id;
  std::string name;           // last element of relative_path
  std::string relative_path;  // as sent in the payload
  int64_t file_id = 0;        // current version
  int64_t size = 0;
  std::string sha256;
  std::string source_modified_at;
  std::string idempotency_key;  // of the upload that made the current version
  int versions = 0;
  base::TimePoint created_at{};
  base::TimePoint updated_at{};
};

struct StoredFile {
  int64_t id = 0;
  int64_t document_id = 0;
  int64_t size = 0;
  std::string sha256;
  std::string filename;  // the file part's file name as received
  std::string idempotency_key;
  base::TimePoint stored_at{};
};

// The answer of a stored upload, kept per idempotency key for replays.
struct IdempotencyRecord {
  std::string key;
  std::string device_id;
  int64_t mapping_id = 0;
  std::string relative_path;
  std::string sha256;
  int64_t size = 0;
  int status = 0;
  std::string body;
};

// The token endpoint's success body.
struct TokenSet {
  std::string access_token;
  std::string token_type = "Bearer";
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string scope;
};

// Who an access token speaks for.
struct AuthInfo {
  int64_t grant_id = 0;
  int64_t user_id = 0;
  std::string device_id;  // bound at the code exchange; empty when unbound
  base::TimePoint auth_time{};
};

// One request as seen by the server, for assertions.
struct RequestLogEntry {
  int64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;
  int status = 0;
  std::string device_id;
  std::string idempotency_key;
  bool authorized = false;  // carried a bearer token that was accepted
  int64_t fault_id = 0;     // the fault that fired, 0 when none
  bool dropped = false;     // the connection was closed without an answer
};

struct Counters {
  // "METHOD /path" (without the route prefix or query) → requests, faulted
  // ones included.
  std::map<std::string, int64_t> requests;
  // grant_type → token requests ("authorization_code", "refresh_token", ...).
  std::map<std::string, int64_t> token_requests;
  // OAuth error code → token requests refused with it.
  std::map<std::string, int64_t> token_errors;
  int64_t revocations = 0;
  int64_t upload_requests = 0;
  int64_t uploads_stored = 0;  // new documents or new versions
  int64_t uploads_deduplicated = 0;
  int64_t uploads_replayed = 0;  // answered from an earlier Idempotency-Key
  int64_t uploads_rejected = 0;  // answered with an error status
  // Idempotency-Key → upload requests carrying it.
  std::map<std::string, int64_t> upload_attempts;
  int64_t faults_fired = 0;
};

struct Snapshot {
  Settings settings;
  std::vector<Device> devices;
  std::vector<Folder> folders;
  std::vector<Mapping> mappings;
  std::vector<Document> documents;
  std::vector<StoredFile> files;
  Counters counters;
  int64_t active_grants = 0;
};

nlohmann::ordered_json ToJson(const Device& d);
nlohmann::ordered_json ToJson(const Folder& f);
nlohmann::ordered_json ToJson(const Mapping& m);
nlohmann::ordered_json ToJson(const Document& d);
nlohmann::ordered_json ToJson(const StoredFile& f);
nlohmann::ordered_json ToJson(const IdempotencyRecord& r);
nlohmann::ordered_json ToJson(const TokenSet& t);
nlohmann::ordered_json ToJson(const RequestLogEntry& e);
nlohmann::ordered_json ToJson(const Counters& c);
nlohmann::ordered_json ToJson(const Settings& s);
nlohmann::ordered_json ToJson(const Snapshot& s);

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_RECORDS_H_
