#ifndef TARVEL_BENCH_ENGINE_SETUP_H_
#define TARVEL_BENCH_ENGINE_SETUP_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "devserver/server.h"
#include "manifest/repository.h"
#include "mapping/model.h"
#include "mapping/repository.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "storage/database.h"
#include "syncengine/supervisor.h"

// What the engine benchmarks share: the engine's stores over a fresh
// database file, mappings, generated source trees and waiting.
namespace tarvel::bench {

[[noreturn]] void Die(const std::string& what);

// Reads the "--name value" pairs of the command line into the named int
// fields; dies on a flag it does not name.
void ParseIntFlags(int argc, char** argv,
                   std::initializer_list<std::pair<std::string_view, int*>> flags);

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(const base::Status& st, const std::string& what);

// The development server on a free port, keeping nothing on disk beyond
// `data_dir`, with access tokens that last a day; and the folders of its
// tree that take documents (at least one, or it dies).
struct DevServer {
  std::unique_ptr<devserver::Server> server;
  std::vector<int64_t> folders;
};
DevServer StartDevServer(const std::filesystem::path& data_dir, int threads);

// An API client for the server at `base_url` as device `device_id`.
std::shared_ptr<remoteapi::Client> NewClient(const std::string& base_url, const std::string& token,
                                             const std::string& device_id);

// The development server an engine child is to use, as its parent hands it
// over through the pipe, and the child's working folder.
struct ServerHandover {
  std::string base_url, token, device_id, dir;
};
// Sends `fd` the handover of `server` for a new device with a fresh token.
void SendServerHandover(int fd, devserver::Server& server, const std::string& dir);
ServerHandover ReceiveServerHandover(int fd);
// A client of the handed-over server, its device registered.
std::shared_ptr<remoteapi::Client> RegisteredClient(const ServerHandover& h);

// A migrated database file with the repositories over it.
struct Stores {
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<mapping::Repository> mappings;
  std::shared_ptr<manifest::Repository> manifest;
  std::shared_ptr<queue::Repository> jobs;
};
Stores OpenStores(const std::string& path, base::Clock& clock);

// Creates the mapping on the server in `folder` and stores it locally.
mapping::Mapping AddMapping(remoteapi::Client& api, const Stores& st, int64_t folder,
                            const std::string& name, const std::string& source, int stable_seconds,
                            int scan_interval);

// The relative path of file i of `files`, spread over 100 folders.
std::string RelPath(int i, int files);
// `size` bytes of file i's content, different for every i.
std::string Content(int i, size_t size);
// Writes `files` files of `size` bytes under `root`.
void MakeTree(const std::string& root, int files, size_t size);

// A supervisor over the stores with default workers and queue cap; the
// system clock when `clock` is null, no watching when `watcher` is.
std::unique_ptr<syncengine::Supervisor> NewEngine(std::shared_ptr<remoteapi::Client> api,
                                                  const std::string& device_id, const Stores& st,
                                                  base::Clock* clock,
                                                  syncengine::WatcherFactory watcher = nullptr);

int64_t CountStatus(const Stores& st, int64_t mapping_id, const std::string& status);
// Whether any row of the mapping is not yet synced: a few index lookups, so
// it can be polled often without taking much from the engine.
bool AnyUnsynced(const Stores& st, int64_t mapping_id);

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string LoadAverage();

// Polls `pred` every `every` for up to `timeout`.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout,
             std::chrono::milliseconds every = std::chrono::milliseconds(1));

}  // namespace tarvel::bench

#endif  // TARVEL_BENCH_ENGINE_SETUP_H_
