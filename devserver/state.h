#ifndef TARVEL_DEVSERVER_STATE_H_
#define TARVEL_DEVSERVER_STATE_H_

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "devserver/config.h"
#include "devserver/records.h"

namespace tarvel::devserver {

// The only OAuth client the server knows.
inline constexpr char kClientId[] = "tarvel-sync-agent";

// An authorization request waiting for the user's decision on the page.
struct PendingAuthorization {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string scope;
  base::TimePoint expires{};
};

struct CodeExchange {
  std::string client_id;
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
  std::string device_id;  // optional; binds the tokens to a device
};

// A fully received upload, checked against the server's records by
// CompleteUpload.
struct UploadSubmission {
  std::string device_id;
  std::string idempotency_key;
  int64_t mapping_id = 0;
  std::string relative_path;
  std::string sha256;  // as announced in the payload
  int64_t size = 0;    // as announced in the payload
  std::string source_modified_at;
  std::string filename;  // of the file part
  int64_t received_size = 0;
  std::string received_sha256;
  std::filesystem::path temp_path;  // the received content
};

struct UploadAnswer {
  int status = 0;
  std::string body;  // JSON
  bool replayed = false;
};

// All records of the server. Every method takes mu_ for its whole run; the
// only file-system call made under it is the rename that moves a received
// upload into the file store, so that a document never names a missing file.
class State {
 public:
  State(const Config& config, base::Clock& clock);

  // Loads data_dir/state.json when it exists, else seeds the folder tree.
  base::Status LoadOrSeed(const std::filesystem::path& state_file);
  // The persistent part of the state, and whether it changed since the last
  // call (the flag is cleared).
  std::pair<nlohmann::ordered_json, bool> SerializeIfDirty();

  Settings GetSettings() const;
  void SetSettings(const Settings& settings);

  // --- OAuth ---
  std::string BeginAuthorization(PendingAuthorization pending);
  // Removes and returns the pending request unless it is unknown or expired.
  std::optional<PendingAuthorization> TakeAuthorization(std::string_view request_id);
  std::optional<PendingAuthorization> PeekAuthorization(std::string_view request_id) const;
  // A single-use authorization code for an approved request.
  std::string IssueCode(const PendingAuthorization& approved);
  std::expected<TokenSet, OAuthFailure> ExchangeCode(const CodeExchange& exchange);
  std::expected<TokenSet, OAuthFailure> RefreshTokens(std::string_view client_id,
                                                      std::string_view refresh_token);
  // Revokes an access token, or a refresh token together with its whole
  // grant. Unknown tokens are ignored.
  void RevokeToken(std::string_view token);
  std::optional<AuthInfo> Authenticate(std::string_view access_token);
  // Tokens for a grant made without the browser (tests).
  TokenSet MintTokens(const std::string& device_id, const std::string& scope);
  // Every access token issued so far stops working; refresh tokens stay.
  void ExpireAccessTokens();
  // Every grant is revoked: refresh tokens and access tokens stop working.
  void RevokeAllGrants();

  // --- Devices ---
  std::expected<std::pair<Device, bool>, ApiFailure> RegisterDevice(const AuthInfo& auth,
                                                                    std::string_view header_device,
                                                                    const Device& request);
  // The checks every device-scoped call makes on X-Device-ID. Also records
  // the device as seen.
  std::expected<std::optional<Device>, ApiFailure> CheckDevice(const AuthInfo& auth,
                                                               std::string_view device_id,
                                                               bool require_registered);
  bool RevokeDevice(std::string_view device_id);

  // --- Folders ---
  std::expected<FolderPage, ApiFailure> ListFolders(std::optional<int64_t> parent_id,
                                                    int page) const;
  std::expected<Folder, ApiFailure> AddFolder(Folder folder);
  // Removes the folder and its subfolders.
  bool DeleteFolder(int64_t id);

  // --- Mappings --- (device nullopt: the admin, who may touch any mapping)
  std::vector<Mapping> ListMappings(std::string_view device_id) const;
  std::expected<Mapping, ApiFailure> CreateMapping(std::string_view device_id, int64_t directory_id,
                                                   std::string name);
  std::expected<Mapping, ApiFailure> SetMappingEnabled(std::optional<std::string_view> device_id,
                                                       int64_t id, bool enabled);
  std::expected<void, ApiFailure> DeleteMapping(std::optional<std::string_view> device_id,
                                                int64_t id);

  // --- Uploads ---
  // Replays, refuses or stores the upload. The temporary file is moved into
  // the file store when a new version is stored; otherwise the caller
  // removes it.
  UploadAnswer CompleteUpload(const UploadSubmission& upload);

  // --- Counters and request log ---
  void CountRequest(const std::string& method, const std::string& path);
  void CountTokenRequest(const std::string& grant_type);
  void CountTokenError(const std::string& error);
  void CountRevocation();
  void CountUploadRequest(const std::string& idempotency_key);
  void CountUploadRejected();
  void CountFault();
  void LogRequest(RequestLogEntry entry);
  std::vector<RequestLogEntry> RecentRequests() const;
  void ResetCounters();

  Snapshot Snap() const;
  std::string UserFullName() const { return user_full_name_; }
  std::string UserEmail() const { return user_email_; }
  static constexpr int64_t kUserId = 1;

 private:
  struct Grant {
    int64_t id = 0;
    std::string client_id;
    std::string device_id;
    std::string scope;
    base::TimePoint auth_time{};
    bool revoked = false;
  };
  struct RefreshRecord {
    int64_t grant_id = 0;
    base::TimePoint expires{};
    bool rotated = false;
  };
  struct AccessRecord {
    int64_t grant_id = 0;
    base::TimePoint expires{};
  };
  struct CodeRecord {
    PendingAuthorization request;
    base::TimePoint expires{};
    bool used = false;
    int64_t grant_id = 0;  // the grant made from it, 0 before the exchange
  };

  TokenSet IssueTokensLocked(const Grant& grant);
  void SeedFoldersLocked();
  void PruneLocked();
  const Folder* FindFolderLocked(int64_t id) const;

  const std::filesystem::path files_dir_;
  const std::string user_full_name_;
  const std::string user_email_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards every member below
  Settings settings_;
  std::map<std::string, PendingAuthorization, std::less<>> pending_;  // by request id
  std::map<std::string, CodeRecord, std::less<>> codes_;              // by code hash
  std::map<int64_t, Grant> grants_;
  std::map<std::string, RefreshRecord, std::less<>> refresh_;  // by token hash
  std::map<std::string, AccessRecord, std::less<>> access_;    // by token hash
  std::map<std::string, Device, std::less<>> devices_;
  std::map<int64_t, Folder> folders_;
  std::map<int64_t, Mapping> mappings_;
  std::map<int64_t, Document> documents_;
  std::map<std::pair<int64_t, std::string>, int64_t> document_by_path_;  // (folder, path)
  std::map<int64_t, StoredFile> files_;
  std::map<std::string, IdempotencyRecord, std::less<>> idempotency_;
  int64_t next_grant_id_ = 1;
  int64_t next_folder_id_ = 1;
  int64_t next_mapping_id_ = 1;
  int64_t next_document_id_ = 1;
  int64_t next_file_id_ = 1;
  Counters counters_;
  std::deque<RequestLogEntry> log_;
  int64_t next_log_seq_ = 1;
  bool dirty_ = false;
};

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_STATE_H_
