#ifndef TARVEL_DEVSERVER_SERVER_H_
#define TARVEL_DEVSERVER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devserver/config.h"
#include "devserver/faults.h"
#include "devserver/records.h"

namespace tarvel::devserver {

// The development Tarvel server: OAuth endpoints, the sync API and the
// /_dev/ admin API on a loopback address, served by its own threads until
// Stop. Every method is safe to call from any thread.
//
//   Config cfg;
//   cfg.data_dir = tmp;
//   cfg.authorize_mode = AuthorizeMode::kApprove;
//   TARVEL_ASSIGN_OR_RETURN(auto server, Server::Start(cfg));
//   client.BaseURL = server->BaseURL();
class Server {
 public:
  // Binds (port 0: a free port), loads or seeds the state and starts
  // serving. Fails for a non-loopback host, an unusable data directory, an
  // unreadable state file or a port that cannot be bound.
  static base::Result<std::unique_ptr<Server>> Start(Config config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every open connection, waits for the handlers
  // and writes the state file. Idempotent.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>" followed by the route prefix, if any.
  std::string BaseURL() const;
  const std::filesystem::path& data_dir() const;

  // --- Admin operations (the same as the /_dev/ API) ---
  int64_t AddFault(FaultRule rule);
  bool RemoveFault(int64_t id);
  void ClearFaults();
  std::vector<FaultEntry> Faults() const;
  void ReseedFaults(uint64_t seed);

  Settings GetSettings() const;
  void SetSettings(const Settings& settings);
  void SetAuthorizeMode(AuthorizeMode mode);
  void SetAccessTokenLifetime(std::chrono::seconds lifetime);

  // Tokens of a new grant, as if the user had signed in on `device_id`.
  TokenSet MintTokens(const std::string& device_id, const std::string& scope = "sync profile");
  void ExpireAccessTokens();
  void RevokeAllGrants();

  bool RevokeDevice(const std::string& device_id);
  bool SetMappingEnabled(int64_t mapping_id, bool enabled);
  bool DeleteMapping(int64_t mapping_id);
  std::optional<Folder> AddFolder(Folder folder);
  bool DeleteFolder(int64_t folder_id);

  Snapshot State() const;
  // Polls State() until `done` holds for it (true) or `timeout` passes
  // (false): for tests that wait for a client to catch up.
  bool WaitFor(const std::function<bool(const Snapshot&)>& done,
               std::chrono::milliseconds timeout) const;
  std::vector<RequestLogEntry> Requests() const;
  void ResetCounters();
  // Where a stored file's content lies.
  std::filesystem::path FilePath(int64_t file_id) const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_SERVER_H_
