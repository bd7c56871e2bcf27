/*
 * Implements the AppTest helpers. SetUp starts the development server in the temporary directory
 * plus one shared HTTP client; each boot runs Bootstrap over data_dir_ with the fixture's secret
 * store and fake clock. Seed, ExecSQL and Stored open the agent's database file directly, reading
 * or changing it from outside the running agent.
 */
#include "app/test_fixture.h"

#include <filesystem>
#include <thread>

#include "mapping/model.h"
#include "storage/appstate.h"
#include "storage/database.h"
#include "storage/migrate.h"

namespace tarvel::app::testing {

using namespace std::chrono_literals;

namespace {

// A seeded folder of the development server that accepts documents.
constexpr int64_t kFinanceFolder = 2;

// Opens and migrates the database so rows and triggers can be written before the agent ever
// started; a failure is recorded and yields nullptr, which callers turn into a fatal assertion.
std::shared_ptr<storage::Database> OpenMigrated(const std::string& data_dir) {
  auto db = storage::Open(DBPath(data_dir));
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return nullptr;
  base::Status migrated = storage::Migrate(**db);
  EXPECT_TRUE(migrated) << migrated.error().Message();
  return *db;
}

}  // namespace

void AppTest::SetUp() {
  data_dir_ = dir_.Join("data");
  std::filesystem::create_directories(data_dir_);
  devserver::Config config;
  config.data_dir = dir_.path() / "server";
  config.persist = false;
  auto started = devserver::Server::Start(config);
  ASSERT_TRUE(started) << started.error().Message();
  server_ = std::move(*started);
  hc_ = base::HttpClient::Create();
}

void AppTest::TearDown() {
  // The agent goes first, so its pooled connections close before the server
  // waits for them.
  app_.reset();
  hc_.reset();
  server_.reset();
}

// The previous case's agent goes before its data directory, store and log capture are replaced.
void AppTest::NewRun(size_t index) {
  app_.reset();
  data_dir_ = dir_.Join("run-" + std::to_string(index));
  std::filesystem::create_directories(data_dir_);
  store_ = std::make_shared<secrets::MemoryStore>();
  log_.reset();  // one capture at a time
  log_ = std::make_unique<applog::CaptureForTest>();
  server_->ClearFaults();
  server_->ResetCounters();
}

// The fake clock is passed by address, so clock_ must outlive the app.
base::Result<std::shared_ptr<App>> AppTest::Boot(base::Duration startup_timeout) {
  return Bootstrap(data_dir_, store_, nullptr,
                   {.HC = hc_, .Clock = &clock_, .StartupTimeout = startup_timeout});
}

void AppTest::BootOK() {
  auto booted = Boot();
  ASSERT_TRUE(booted) << booted.error().Message();
  app_ = *booted;
}

void AppTest::Seed(const std::string& key, const std::string& value) {
  std::shared_ptr<storage::Database> db = OpenMigrated(data_dir_);
  ASSERT_NE(db, nullptr);
  base::Status set = storage::AppState(db).Set(key, value);
  ASSERT_TRUE(set) << set.error().Message();
}

void AppTest::ExecSQL(const std::string& sql) {
  std::shared_ptr<storage::Database> db = OpenMigrated(data_dir_);
  ASSERT_NE(db, nullptr);
  storage::Connection conn = db->Acquire();
  base::Status done = conn.Exec(sql);
  ASSERT_TRUE(done) << done.error().Message();
}

// Reads without migrating; a missing row (kErrNoValue) gives nullopt, and any other error also
// fails the test.
std::optional<std::string> AppTest::Stored(const std::string& key) {
  auto db = storage::Open(DBPath(data_dir_));
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return std::nullopt;
  base::Result<std::string> value = storage::AppState(*db).Get(key);
  if (!value) {
    EXPECT_TRUE(base::Is(value.error(), storage::kErrNoValue)) << value.error().Message();
    return std::nullopt;
  }
  return *value;
}

// Copies the server's freshly minted tokens field by field into the agent's TokenSet.
auth::TokenSet AppTest::Grant(const std::string& device_id) {
  devserver::TokenSet minted = server_->MintTokens(device_id);
  return auth::TokenSet{.AccessToken = minted.access_token,
                        .TokenType = minted.token_type,
                        .RefreshToken = minted.refresh_token,
                        .ExpiresIn = minted.expires_in,
                        .Scope = minted.scope};
}

// Runs real discovery against the server; on failure the test fails and an empty Endpoints is
// returned.
auth::Endpoints AppTest::Endpoints() {
  auto endpoints = auth::Discover(ctx_, *hc_, server_->BaseURL());
  EXPECT_TRUE(endpoints) << endpoints.error().Message();
  return endpoints.value_or(auth::Endpoints{});
}

// Member order follows saveEndpoints' ordered_json: with origin O, TokenURL is "O/oauth/token" and
// RevokeURL "O/oauth/revoke".
std::string AppTest::EndpointsJSON(const std::string& origin) {
  return R"({"Issuer":")" + origin + R"(","AuthorizeURL":")" + origin +
         R"(/oauth/authorize","TokenURL":")" + origin + R"(/oauth/token","RevokeURL":")" + origin +
         R"(/oauth/revoke"})";
}

void AppTest::SignIn(const std::string& device_name) {
  base::Status signed_in = app_->SignIn(ctx_, server_->BaseURL(), Endpoints(),
                                        Grant(app_->DeviceID()), device_name, "linux", "0.1.2");
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
}

// Stores the mapping only in the agent's local store, targeting the Finance folder with everything
// included and the default excludes; the source folder is created on disk.
int64_t AppTest::AddLocalMapping(int64_t id) {
  mapping::Mapping m;
  m.ID = id;
  m.Name = "mapping " + std::to_string(id);
  m.SourcePath = dir_.Join("source-" + std::to_string(id));
  m.DirectoryID = kFinanceFolder;
  m.RemoteFolderName = "Finance";
  m.Enabled = true;
  m.IncludePatterns = std::vector<std::string>{"**/*"};
  m.ExcludePatterns = mapping::DefaultExcludes();
  m.ScanIntervalSeconds = 120;
  m.StableFileSeconds = 30;
  std::filesystem::create_directories(m.SourcePath);
  base::Status stored = app_->Mappings()->Upsert(m);
  EXPECT_TRUE(stored) << stored.error().Message();
  return id;
}

int64_t AppTest::AddMapping() {
  auto remote = app_->API()->CreateMapping(ctx_, kFinanceFolder, "Invoices");
  EXPECT_TRUE(remote) << remote.error().Message();
  // Uses the server-assigned id so the local mapping matches the remote one; a failed create gives
  // id 0.
  return AddLocalMapping(remote ? remote->ID : 0);
}

bool AppTest::EngineRuns(int64_t mapping_id) {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  // A mapping runs when the current supervisor has a runtime for it.
  return supervisor != nullptr && supervisor->runtimeForTest(mapping_id) != nullptr;
}

std::vector<std::string> AppTest::Warnings() const {
  std::vector<std::string> messages;
  for (const std::string& line : log_->Lines()) {
    if (line.find(" level=WARN ") == std::string::npos) continue;
    // For ` level=WARN msg="sign-in: persist endpoints" error=...`, at lands on the opening quote,
    // is stepped past it, and end is the closing quote, giving sign-in: persist endpoints; an
    // unquoted message ends at the next space.
    size_t at = line.find(" msg=") + 5;
    size_t end = line[at] == '"' ? line.find('"', ++at) : line.find(' ', at);
    messages.push_back(line.substr(at, end - at));
  }
  return messages;
}

std::optional<std::string> AppTest::StoredRefreshToken() {
  base::Result<std::string> token = store_->Get(secrets::kRefreshTokenKey);
  if (!token) {
    // Only kErrNotFound is an expected absence; any other store error fails the test.
    EXPECT_TRUE(base::Is(token.error(), secrets::kErrNotFound)) << token.error().Message();
    return std::nullopt;
  }
  return *token;
}

bool AppTest::WaitFor(const std::function<bool()>& pred) {
  // Real steady time with 5 ms polls, since the fake clock does not advance on its own.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tarvel::app::testing
