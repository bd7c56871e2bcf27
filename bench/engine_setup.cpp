/*
 * Builds what the engine benchmarks share: a development server and API clients, a migrated
 * database with its repositories, mappings stored both on the server and locally, generated source
 * trees, and a supervisor wired over those stores. A benchmark usually starts the server, opens
 * the stores, adds a mapping, writes a tree, then starts an engine and polls it with WaitFor and
 * CountStatus. AddMapping must come after the server is up, because the local row takes the
 * server's mapping ID. Every failure goes through Must to Die.
 */
#include "bench/engine_setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http_client.h"
#include "base/ulid.h"
#include "bench/pipe_lines.h"
#include "remoteapi/fixed_token.h"
#include "storage/migrate.h"

namespace tarvel::bench {

// std::exit ends the process with status 1 without unwinding the caller's stack, so destructors of
// its locals never run.
void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void Must(const base::Status& st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().Message());
}

DevServer StartDevServer(const std::filesystem::path& data_dir, int threads) {
  devserver::Config cfg;
  cfg.data_dir = data_dir;
  cfg.persist = false;
  cfg.threads = threads;
  cfg.access_token_lifetime = std::chrono::hours(24);
  DevServer out;
  out.server = Must(devserver::Server::Start(cfg), "start server");
  for (const devserver::Folder& f : out.server->State().folders) {
    if (f.accepts_documents) out.folders.push_back(f.id);
  }
  if (out.folders.empty()) Die("no server folder takes documents");
  return out;
}

std::shared_ptr<remoteapi::Client> NewClient(const std::string& base_url, const std::string& token,
                                             const std::string& device_id) {
  auto api = std::make_shared<remoteapi::Client>();
  api->BaseURL = base_url;
  api->HC = base::HttpClient::Create();
  api->Tokens =
      std::make_shared<remoteapi::FixedToken>(token, base::Error("bench: token rejected"));
  api->DeviceID = device_id;
  return api;
}

void SendServerHandover(int fd, devserver::Server& server, const std::string& dir) {
  const std::string device_id = base::NewUlid();
  // Four newline-terminated lines in a fixed order; ReceiveServerHandover reads them back in that
  // same order, so a value holding a newline would shift every later field.
  WriteAll(fd, fmt::format("{}\n{}\n{}\n{}\n", server.BaseURL(),
                           server.MintTokens(device_id).access_token, device_id, dir));
}

ServerHandover ReceiveServerHandover(int fd) {
  ServerHandover h;
  h.base_url = ReadLineOrDie(fd);
  h.token = ReadLineOrDie(fd);
  h.device_id = ReadLineOrDie(fd);
  h.dir = ReadLineOrDie(fd);
  return h;
}

std::shared_ptr<remoteapi::Client> RegisteredClient(const ServerHandover& h) {
  auto api = NewClient(h.base_url, h.token, h.device_id);
  Must(api->RegisterDevice(base::Context::Background(), "bench", "linux", "0.1.2"),
       "register device");
  return api;
}

Stores OpenStores(const std::string& path, base::Clock& clock) {
  Stores st;
  st.db = Must(storage::Open(path), "open database");
  Must(storage::Migrate(*st.db), "migrate");
  st.mappings = std::make_shared<mapping::Repository>(st.db, clock);
  st.manifest = std::make_shared<manifest::Repository>(st.db, clock);
  st.jobs = std::make_shared<queue::Repository>(st.db, clock);
  return st;
}

mapping::Mapping AddMapping(remoteapi::Client& api, const Stores& st, int64_t folder,
                            const std::string& name, const std::string& source, int stable_seconds,
                            int scan_interval) {
  // The server assigns the mapping ID, and the local row reuses it, so the engine's uploads name a
  // mapping the server knows.
  auto remote =
      Must(api.CreateMapping(base::Context::Background(), folder, name), "create mapping " + name);
  mapping::Mapping m;
  m.ID = remote.ID;
  m.Name = name;
  m.SourcePath = source;
  m.DirectoryID = folder;
  m.RemoteFolderName = "folder";
  m.Enabled = true;
  m.IncludePatterns = std::vector<std::string>{"**/*"};
  m.ExcludePatterns = mapping::DefaultExcludes();
  m.ScanIntervalSeconds = scan_interval;
  m.StableFileSeconds = stable_seconds;
  Must(st.mappings->Upsert(m), "store mapping " + name);
  return m;
}

namespace {

// Files per folder, rounded up so that at most 100 folders hold them all: 100,000 files give 1,000
// per folder, 250 give 3 (folders dir00 to dir83), and 0 gives 1.
int PerDir(int files) { return std::max(1, (files + 99) / 100); }

}  // namespace

std::string RelPath(int i, int files) {
  // For example, i = 1234 of 100,000 files gives dir01/file00234.txt. The folder index stays below
  // 100, so it always has two digits.
  return fmt::format("dir{:02d}/file{:05d}.txt", i / PerDir(files), i % PerDir(files));
}

std::string Content(int i, size_t size) {
  std::string out(size, '\0');
  // Xorshift state seeded from i; the OR with 1 keeps it nonzero, since a zero state would stay
  // zero and give a run of one letter.
  uint64_t x = (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL) | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Only the letters a to z, so the same i and size always give the same text and hash.
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

void MakeTree(const std::string& root, int files, size_t size) {
  for (int i = 0; i < files; ++i) {
    const std::string rel = RelPath(i, files);
    if (i % PerDir(files) == 0) {
      // rel.substr(0, 5) is the "dirNN" prefix. Each folder is created once, at its first file.
      std::filesystem::create_directories(std::filesystem::path(root) / rel.substr(0, 5));
    }
    const std::string path = root + "/" + rel;
    const std::string content = Content(i, size);
    // O_TRUNC makes a second run over an existing tree rewrite each file to exactly `size` bytes.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) Die("create " + path + ": " + std::strerror(errno));
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      Die("write " + path);
    }
    ::close(fd);
  }
}

std::unique_ptr<syncengine::Supervisor> NewEngine(std::shared_ptr<remoteapi::Client> api,
                                                  const std::string& device_id, const Stores& st,
                                                  base::Clock* clock,
                                                  syncengine::WatcherFactory watcher) {
  syncengine::Deps deps;
  deps.API = std::move(api);
  deps.Mappings = st.mappings;
  deps.Manifest = st.manifest;
  deps.Jobs = st.jobs;
  // AppState always gets a clock, the system one when none is given, while deps.Clock stays null
  // in that case.
  deps.State = std::make_shared<storage::AppState>(st.db, clock ? *clock : base::SystemClock());
  deps.DeviceID = device_id;
  deps.Clock = clock;
  deps.Watcher = std::move(watcher);
  return syncengine::NewSupervisor(std::move(deps));
}

int64_t CountStatus(const Stores& st, int64_t mapping_id, const std::string& status) {
  auto counts = Must(st.manifest->CountByStatus(mapping_id), "count by status");
  auto it = counts.find(status);
  // CountByStatus leaves out statuses that have no rows, so those count as 0.
  return it == counts.end() ? 0 : it->second;
}

bool AnyUnsynced(const Stores& st, int64_t mapping_id) {
  storage::Connection conn = st.db->Acquire();
  storage::Statement stmt = Must(
      conn.Prepare("SELECT EXISTS (SELECT 1 FROM sync_files WHERE mapping_id = ? AND status IN "
                   "('waiting_stable', 'queued', 'failed', 'missing'))"),
      "prepare unsynced check");
  stmt.Bind(1, mapping_id);
  Must(stmt.Step(), "check unsynced rows");
  return stmt.ColumnInt64(0) != 0;
}

void ParseIntFlags(int argc, char** argv,
                   std::initializer_list<std::pair<std::string_view, int*>> flags) {
  // Flags are read as pairs starting at argv[1]. A last flag with no value after it is not read,
  // and atoi turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    auto it =
        std::find_if(flags.begin(), flags.end(), [&](const auto& f) { return f.first == flag; });
    if (it == flags.end()) Die("unknown flag " + std::string(flag));
    *it->second = std::atoi(argv[i + 1]);
  }
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  // Only the first three fields of the file are read.
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout,
             std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked before the deadline, so one that already holds returns true even with
  // a zero timeout. The last sleep can pass the deadline by up to `every`.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tarvel::bench
