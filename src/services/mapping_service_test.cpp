/*
 * Tests MappingService against the development server and application fixture of
 * testing::ServicesTest. Each test builds a service over app_, drives it signed in or signed out,
 * and checks the server's mappings, documents and request counters, the stored mappings, whether
 * the engine runs a mapping, and the log lines. Table-driven cases call NewRun(i), BootOK and
 * SignIn before they act, so each case has its own run. Upload tests set StableFileSeconds to 0
 * and poll with WaitFor until the engine's asynchronous work shows up.
 */
#include "services/mapping_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "services/folder_json.h"
#include "services/test_support.h"

namespace tarvel::services {
namespace {

using Mappings = std::vector<mapping::Mapping>;

// Seeded folders of the development server.
constexpr int64_t kFinance = 2;
// ListRemoteFolders expects 30 child folders here: 25 on page 1 and 5 on page 2.
constexpr int64_t kProjects = 8;

// Helpers that read back the server state, the stored rows and the log, so each test can assert on
// every side that an operation touches.
class MappingServiceTest : public testing::ServicesTest {
 protected:
  // With the default null dialog the service behaves as in headless mode.
  MappingService Service(FolderDialog dialog = nullptr) {
    return MappingService(app_, std::move(dialog));
  }

  // Creates the folder with all its parents, so that ValidateSource's stat and directory checks
  // pass.
  std::string NewFolder(const std::string& relative) {
    std::string path = dir_.Join(relative);
    std::filesystem::create_directories(path);
    return path;
  }

  // A failing read is recorded as a test failure and treated as an empty list.
  Mappings Stored() {
    auto all = app_->Mappings()->List();
    EXPECT_TRUE(all) << all.error().Message();
    return all.value_or(Mappings{});
  }

  // Ids in the order the server holds its mappings.
  std::vector<int64_t> ServerMappingIDs() {
    std::vector<int64_t> ids;
    for (const devserver::Mapping& m : server_->State().mappings) ids.push_back(m.id);
    return ids;
  }

  // DELETE requests for any mapping.
  int64_t DeleteRequests() {
    // Each mapping id is its own route, so the counts of every route under the prefix are added
    // up.
    int64_t count = 0;
    for (const auto& [route, n] : server_->State().counters.requests) {
      if (route.starts_with("DELETE /api/v1/sync/mappings/")) count += n;
    }
    return count;
  }

  // Whether an ERROR record with this message was logged.
  bool LoggedError(const std::string& message) {
    // Matches the quoted msg field exactly, so a longer message that only starts with the same
    // words does not count.
    for (const std::string& line : LogLines("ERROR")) {
      if (line.find("msg=\"" + message + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

// Each answer gets a fresh service whose dialog returns it unchanged. The empty string passes
// through as a success, and the failure's message passes through as it is. `asked` keeps the
// options from the last call.
TEST_F(MappingServiceTest, ChooseSourceDirectoryAsksTheFolderDialog) {
  std::optional<FolderDialogOptions> asked;
  std::vector<base::Result<std::string>> answers = {"/home/u/Documents", "",
                                                    base::Fail("dialog crashed")};
  for (const base::Result<std::string>& answer : answers) {
    MappingService service = Service([&](const base::Context&, const FolderDialogOptions& options) {
      asked = options;
      return answer;
    });
    base::Result<std::string> chosen = service.ChooseSourceDirectory(base::Context::Background());
    ASSERT_EQ(chosen.has_value(), answer.has_value());
    if (answer) {
      EXPECT_EQ(*chosen, *answer);
    } else {
      EXPECT_EQ(chosen.error().Message(), "dialog crashed");
    }
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Title, "Choose a folder to sync");
  EXPECT_TRUE(asked->CanChooseDirectories);
  EXPECT_FALSE(asked->CanChooseFiles);
  EXPECT_TRUE(asked->CanCreateDirectories);
  EXPECT_FALSE(asked->AllowsMultipleSelection);
}

// Canceling the same context before the second call shows that ChooseSourceDirectory hands the
// caller's context to the dialog and adds no timeout of its own.
TEST_F(MappingServiceTest, ChooseSourceDirectoryLetsTheDialogSeeTheCallersEnd) {
  MappingService service = Service(
      [](const base::Context& ctx, const FolderDialogOptions&) -> base::Result<std::string> {
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        return "/home/u/Documents";
      });
  base::CancelableContext call = base::WithCancel(base::Context::Background());
  EXPECT_EQ(service.ChooseSourceDirectory(call.ctx).value_or(""), "/home/u/Documents");
  call.cancel();
  base::Result<std::string> chosen = service.ChooseSourceDirectory(call.ctx);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(base::Is(chosen.error(), base::kErrCanceled)) << chosen.error().Message();
}

// Fails without calling anything, because no dialog was given.
TEST_F(MappingServiceTest, ChooseSourceDirectoryWithoutADialogSaysWhatToDo) {
  base::Result<std::string> chosen = Service().ChooseSourceDirectory(base::Context::Background());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().Message(),
            "no folder dialog in headless mode: type the folder's path instead");
}

// An expected message of "" means the path is valid. The cases cover a trailing slash, a relative
// path, a missing path and a plain file. The last three show that the existing source, a folder
// inside it and its parent dir_ all count as overlapping.
TEST_F(MappingServiceTest, ValidateSourceChecksAgainstTheStoredMappings) {
  AddLocalMapping(1);
  const std::string taken = dir_.Join("source-1");
  const std::string free = NewFolder("free");
  testutil::WriteFile(dir_.path() / "file.txt", "x");
  const std::pair<std::string, std::string> cases[] = {
      {free, ""},
      {free + "/", ""},
      {"free", "source path must be absolute: free"},
      {dir_.Join("missing"),
       "source path: stat " + dir_.Join("missing") + ": No such file or directory"},
      {dir_.Join("file.txt"), "source path is not a directory: " + dir_.Join("file.txt")},
      {taken, "source path overlaps existing mapping \"" + taken + "\": " + taken},
      {NewFolder("source-1/inner"),
       "source path overlaps existing mapping \"" + taken + "\": " + dir_.Join("source-1/inner")},
      {dir_.path().string(),
       "source path overlaps existing mapping \"" + taken + "\": " + dir_.path().string()},
  };
  MappingService service = Service();
  for (const auto& [path, message] : cases) {
    base::Status valid = service.ValidateSource(path);
    EXPECT_EQ(valid ? "" : valid.error().Message(), message) << path;
  }
}

// The same service works after SignIn, because the client is looked up on every call rather than
// kept.
TEST_F(MappingServiceTest, ListRemoteFoldersPassesTheServersPagesOn) {
  MappingService service = Service();
  auto signed_out = service.ListRemoteFolders(ctx_, std::nullopt, 1);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().Message(), "not signed in");
  EXPECT_TRUE(base::Is(signed_out.error(), kErrNotSignedIn));

  ASSERT_NO_FATAL_FAILURE(SignIn());
  auto finance = service.ListRemoteFolders(ctx_, kFinance, 1);
  ASSERT_TRUE(finance) << finance.error().Message();
  EXPECT_EQ(ToJson(*finance).dump(),
            R"({"items":[{"id":3,"name":"Invoices","parent_id":2,"document_type_name":"Invoice",)"
            R"("can_create_subfolders":true,"accepts_documents":true},{"id":4,"name":"Receipts",)"
            R"("parent_id":2,"document_type_name":"Receipt","can_create_subfolders":false,)"
            R"("accepts_documents":true}],"has_more":false})");

  auto top = service.ListRemoteFolders(ctx_, std::nullopt, 1);
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_FALSE(top->Items.empty());
  EXPECT_EQ(ToJson(top->Items[0]).dump(),
            R"({"id":1,"name":"Archive","parent_id":null,"document_type_name":null,)"
            R"("can_create_subfolders":false,"accepts_documents":false})");

  // Only the first page of kProjects reports has_more, and the two pages hold 25 and 5 items.
  const std::tuple<int, size_t, bool> pages[] = {{1, 25, true}, {2, 5, false}};
  for (const auto& [page, count, more] : pages) {
    auto projects = service.ListRemoteFolders(ctx_, kProjects, page);
    ASSERT_TRUE(projects) << projects.error().Message();
    EXPECT_EQ(projects->Items.size(), count) << page;
    EXPECT_EQ(projects->HasMore, more) << page;
  }

  // Folder 999 is not seeded, so the server's 404 comes back as the error text.
  auto unknown = service.ListRemoteFolders(ctx_, 999, 1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("remoteapi: 404 ERR_DIRECTORY_NOT_FOUND: "))
      << unknown.error().Message();
}

TEST_F(MappingServiceTest, CreateMappingStoresTheCleanedPathWithDefaultSettings) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(app_->StartEngine());
  const std::string folder = NewFolder("docs/sub");

  // The doubled slash, the "./" part and the trailing slash are all cleaned away, so the stored
  // path equals `folder`.
  auto id = Service().CreateMapping(ctx_, "Invoices 2025", dir_.Join("docs") + "//sub/./", kFinance,
                                    "Finance");
  ASSERT_TRUE(id) << id.error().Message();

  EXPECT_EQ(ServerMappingIDs(), std::vector{*id});
  devserver::Mapping remote = server_->State().mappings[0];
  EXPECT_EQ(remote.name, "Invoices 2025");
  EXPECT_EQ(remote.directory_id, kFinance);
  EXPECT_EQ(remote.device_id, app_->DeviceID());
  Mappings stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0],
            (mapping::Mapping{.ID = *id,
                              .Name = "Invoices 2025",
                              .SourcePath = folder,
                              .DirectoryID = kFinance,
                              .RemoteFolderName = "Finance",
                              .Enabled = true,
                              .Paused = false,
                              .IncludePatterns = std::vector<std::string>{"**/*"},
                              .ExcludePatterns = std::vector<std::string>{"*.tmp", "*.part", "~$*",
                                                                          ".DS_Store", "Thumbs.db"},
                              .ScanIntervalSeconds = 120,
                              .StableFileSeconds = 30}));
  // The running engine picked the new mapping up.
  EXPECT_TRUE(EngineRuns(*id));
}

// The path is not absolute, but the sign-in check comes first, so the message is "not signed in"
// and neither side holds a mapping.
TEST_F(MappingServiceTest, CreateMappingSignedOutFailsBeforeAnyCheck) {
  auto id = Service().CreateMapping(ctx_, "Invoices", "not/absolute", kFinance, "Finance");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "not signed in");
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(ServerMappingIDs().empty());
}

// Validation runs before the server call, so no POST is counted and only the fixture's mapping
// stays stored.
TEST_F(MappingServiceTest, CreateMappingWithAnOverlappingSourceCreatesNothingOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  AddLocalMapping(1);
  const std::string inner = NewFolder("source-1/inner");

  auto id = Service().CreateMapping(ctx_, "Inner", inner, kFinance, "Finance");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "source path overlaps existing mapping \"" + dir_.Join("source-1") + "\": " + inner);
  EXPECT_EQ(Requests("POST /api/v1/sync/mappings"), 0);
  EXPECT_EQ(Stored().size(), 1u);
}

// The trigger aborts every insert, so the server creates the mapping but Upsert then fails, which
// starts the undo.
TEST_F(MappingServiceTest, AMappingThatCannotBeStoredIsTakenBackFromTheServer) {
  struct Case {
    std::string name;
    bool removal_fails;
  };
  const Case cases[] = {{"removed again", false}, {"removal fails too", true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ExecSQL(
        "CREATE TRIGGER refuse BEFORE INSERT ON sync_mappings "
        "BEGIN SELECT RAISE(ABORT, 'mappings are read-only'); END");
    // Makes the undo's DELETE fail with a 500, so the server keeps the mapping and the error names
    // its id.
    if (cases[i].removal_fails) {
      server_->AddFault({.method = "DELETE",
                         .path_prefix = "/api/v1/sync/mappings/",
                         .status = 500,
                         .code = "ERR_INTERNAL",
                         .message = "down"});
    }

    auto id = Service().CreateMapping(ctx_, "Docs", NewFolder("docs-" + std::to_string(i)),
                                      kFinance, "Finance");
    ASSERT_FALSE(id);
    const std::string message = id.error().Message();
    EXPECT_TRUE(message.starts_with("save mapping: ")) << message;
    EXPECT_NE(message.find("mappings are read-only"), std::string::npos) << message;
    // In both cases exactly one create and one undo request reach the server.
    EXPECT_EQ(Requests("POST /api/v1/sync/mappings"), 1);
    EXPECT_EQ(DeleteRequests(), 1);
    if (cases[i].removal_fails) {
      ASSERT_EQ(ServerMappingIDs().size(), 1u);
      EXPECT_TRUE(message.ends_with(" (server mapping " + std::to_string(ServerMappingIDs()[0]) +
                                    " could not be removed: remoteapi: 500 ERR_INTERNAL: down)"))
          << message;
    } else {
      EXPECT_TRUE(ServerMappingIDs().empty());
      EXPECT_EQ(message.find("could not be removed"), std::string::npos) << message;
    }
    EXPECT_TRUE(Stored().empty());
  }
}

// Each case starts with a mapping that is stored, known to the server and run by the engine, then
// changes one condition before deleting it.
TEST_F(MappingServiceTest, DeleteMapping) {
  struct Case {
    std::string name;
    bool signed_in;
    std::function<void(devserver::Server&, int64_t id)> before;
    // Compared by prefix, because a dropped connection's text only starts with "DELETE ".
    std::string error;  // "" for success; else the start of the message
    bool removed_locally;
  };
  const std::vector<Case> cases = {
      {"known to the server", true, [](devserver::Server&, int64_t) {}, "", true},
      {"already gone on the server", true,
       [](devserver::Server& s, int64_t id) { ASSERT_TRUE(s.DeleteMapping(id)); }, "", true},
      {"server unreachable", true,
       [](devserver::Server& s, int64_t) {
         // A dropped connection yields no APIError, so it is not taken as already deleted and the
         // local row stays.
         s.AddFault({.method = "DELETE",
                     .path_prefix = "/api/v1/sync/mappings/",
                     .action = devserver::FaultRule::Action::kDrop});
       },
       "DELETE ", false},
      {"server refuses", true,
       [](devserver::Server& s, int64_t) {
         s.AddFault({.method = "DELETE",
                     .path_prefix = "/api/v1/sync/mappings/",
                     .status = 503,
                     .code = "ERR_BUSY",
                     .message = "try later"});
       },
       "remoteapi: 503 ERR_BUSY: try later", false},
      {"signed out", false, [](devserver::Server&, int64_t) {}, "not signed in", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    int64_t id = AddMapping();
    ASSERT_TRUE(app_->StartEngine());
    ASSERT_TRUE(EngineRuns(id));
    if (!c.signed_in) {
      ASSERT_TRUE(app_->SignOut(ctx_));
    }
    c.before(*server_, id);

    base::Status deleted = Service().DeleteMapping(ctx_, id);

    // The actual message is cut to the expected length, so "" matches any success.
    EXPECT_EQ(deleted ? "" : deleted.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(Stored().empty(), c.removed_locally);
    if (c.removed_locally) {
      EXPECT_TRUE(ServerMappingIDs().empty());
      EXPECT_FALSE(EngineRuns(id));
    }
  }
}

// An empty request counter shows that pausing never contacts the server.
TEST_F(MappingServiceTest, SetPausedWhileSignedOutChangesOnlyTheLocalFlag) {
  int64_t id = AddLocalMapping(4);
  MappingService service = Service();

  ASSERT_TRUE(service.SetPaused(id, true));
  EXPECT_TRUE(app_->Mappings()->Get(id)->Paused);
  ASSERT_TRUE(service.SetPaused(id, false));
  EXPECT_FALSE(app_->Mappings()->Get(id)->Paused);
  EXPECT_TRUE(server_->State().counters.requests.empty());
}

// Pausing makes the engine stop the mapping after refresh, and resuming starts it again, with no
// refresh error logged.
TEST_F(MappingServiceTest, SetPausedStopsAndRestartsTheMappingsEngine) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  int64_t id = AddMapping();
  ASSERT_TRUE(app_->StartEngine());
  ASSERT_TRUE(EngineRuns(id));
  MappingService service = Service();

  ASSERT_TRUE(service.SetPaused(id, true));
  EXPECT_FALSE(EngineRuns(id));
  ASSERT_TRUE(service.SetPaused(id, false));
  EXPECT_TRUE(EngineRuns(id));
  EXPECT_FALSE(LoggedError("engine refresh"));
}

// Row 999 has exclude_patterns_json that is not JSON, which makes Refresh fail; the pause is
// stored and SetPaused still succeeds.
TEST_F(MappingServiceTest, AFailedEngineRefreshIsOnlyLogged) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  int64_t id = AddMapping();
  ASSERT_TRUE(app_->StartEngine());
  // A row the engine cannot read makes its refresh fail.
  ExecSQL(
      "INSERT INTO sync_mappings (id, name, source_path, directory_id, remote_folder_name, "
      "exclude_patterns_json, created_at, updated_at) VALUES (999, 'bad', '/nowhere', 2, "
      "'Finance', 'not json', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");

  base::Status paused = Service().SetPaused(id, true);
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_TRUE(LoggedError("engine refresh"));
}

// While signed out, a paused but enabled mapping still reads "auth_required", because derivedState
// ignores Paused. The zero lastScanAt shows a status in which nothing else is set.
TEST_F(MappingServiceTest, ListMappingsWhileSignedOutDerivesEachStatus) {
  int64_t enabled = AddLocalMapping(1);
  int64_t disabled = AddLocalMapping(2);
  ASSERT_TRUE(app_->Mappings()->SetEnabled(disabled, false));
  ASSERT_TRUE(app_->Mappings()->SetPaused(enabled, true));

  auto views = Service().ListMappings();
  ASSERT_TRUE(views) << views.error().Message();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ(ToJson((*views)[0]).dump(),
            R"({"id":1,"name":"mapping 1","sourcePath":")" + dir_.Join("source-1") +
                R"(","directoryId":2,"remoteFolderName":"Finance","enabled":true,"paused":true,)"
                R"("scanIntervalSeconds":120,"stableFileSeconds":30,"status":{"mappingId":1,)"
                R"("state":"auth_required","pendingFiles":0,"failedFiles":0,)"
                R"("lastScanAt":"0001-01-01T00:00:00Z","detail":""}})");
  EXPECT_EQ(ToJson((*views)[1].Status).dump(),
            R"({"mappingId":2,"state":"disabled","pendingFiles":0,"failedFiles":0,)"
            R"("lastScanAt":"0001-01-01T00:00:00Z","detail":""})");
}

// Each row holds Enabled, the auth state and the state expected from derivedState.
TEST_F(MappingServiceTest, DerivedStates) {
  const std::tuple<bool, std::string, std::string> cases[] = {
      {false, "logged_in", "disabled"},
      {false, "logged_out", "disabled"},
      {true, "logged_in", "paused"},
      {true, "logged_out", "auth_required"},
      {true, "auth_required", "auth_required"},
  };
  for (const auto& [enabled, auth_state, want] : cases) {
    syncengine::MappingStatus status =
        derivedState(mapping::Mapping{.ID = 5, .Enabled = enabled}, auth_state);
    EXPECT_EQ(status, (syncengine::MappingStatus{.MappingID = 5, .State = want}))
        << enabled << " " << auth_state;
  }
}

// With the engine running, the view carries the engine's status rather than a derived one.
TEST_F(MappingServiceTest, ListMappingsWhileSignedInShowsTheEnginesStatus) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  int64_t id = AddMapping();
  ASSERT_TRUE(app_->StartEngine());

  auto views = Service().ListMappings();
  ASSERT_TRUE(views) << views.error().Message();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].ID, id);
  EXPECT_EQ((*views)[0].Status.MappingID, id);
  // A running mapping is never one of the derived states.
  for (const char* derived : {"disabled", "paused", "auth_required"}) {
    EXPECT_NE((*views)[0].Status.State, derived);
  }
}

// ScanNow fails signed out even for a stored mapping, because it needs the supervisor.
TEST_F(MappingServiceTest, ScanNowNeedsAnEngine) {
  int64_t id = AddLocalMapping(6);
  base::Status signed_out = Service().ScanNow(id);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().Message(), "not signed in");

  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(app_->StartEngine());
  EXPECT_TRUE(Service().ScanNow(id));
}

// The files the server holds for the mapping, by relative path.
std::vector<std::string> ServerPaths(const devserver::Server& server, int64_t mapping_id) {
  // Sorted, so the comparisons do not depend on the order of uploads.
  std::vector<std::string> paths;
  for (const devserver::Document& d : server.State().documents) {
    if (d.mapping_id == mapping_id) paths.push_back(d.relative_path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(MappingServiceTest, ARefusedFileIsListedWithItsReasonAndUploadsAfterRetry) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const int64_t id = AddMapping();
  mapping::Mapping m = *app_->Mappings()->Get(id);
  m.StableFileSeconds = 0;  // the engine's clock stands still
  ASSERT_TRUE(app_->Mappings()->Upsert(m));
  testutil::WriteFile(m.SourcePath + "/ok.txt", "fine\n");
  testutil::WriteFile(m.SourcePath + "/Scans/setup.exe", "MZ\n");
  devserver::Settings settings = server_->GetSettings();
  settings.blocked_extensions = {".exe"};
  server_->SetSettings(settings);
  MappingService service = Service();
  ASSERT_TRUE(app_->StartEngine());

  std::vector<queue::Problem> problems;
  // Waits for both the refused file's error code and ok.txt on the server, so the assertions below
  // see a settled state.
  ASSERT_TRUE(WaitFor([&] {
    problems = service.ListProblems(id).value_or(std::vector<queue::Problem>{});
    // The row is marked failed a moment before its job records the reason.
    return !problems.empty() && !problems[0].ErrorCode.empty() &&
           ServerPaths(*server_, id).size() == 1;
  })) << "waited for one refused file with its reason and ok.txt on the server; problems: "
      << problems.size() << ", server holds " << ServerPaths(*server_, id).size();
  ASSERT_EQ(problems.size(), 1u);
  const queue::Problem refused = problems[0];
  EXPECT_EQ(refused.RelativePath, "Scans/setup.exe");
  EXPECT_EQ(refused.State, "failed");
  EXPECT_EQ(refused.ErrorCode, "ERR_FILE_TYPE_NOT_SUPPORTED");
  EXPECT_NE(refused.ErrorMessage.find("files ending in .exe are not accepted"), std::string::npos)
      << refused.ErrorMessage;
  // The reason gives the relative path only, never the absolute source folder.
  EXPECT_EQ(refused.ErrorMessage.find(m.SourcePath), std::string::npos) << refused.ErrorMessage;
  EXPECT_TRUE(refused.At.has_value());
  const nlohmann::ordered_json json = ToJson(refused);
  EXPECT_EQ(json["path"], "Scans/setup.exe");
  EXPECT_EQ(json["reason"], refused.ErrorMessage);
  EXPECT_EQ(json["nextRetryAt"], nullptr);
  const std::vector<std::string> warnings = LogLines("WARN");
  // Exactly one warning, so the refusal is logged once and not on every scan.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) {
                            return line.find("msg=\"upload refused\"") != std::string::npos &&
                                   line.find("path=Scans/setup.exe") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(warnings);

  // Retried while the server still refuses: refused again, with its reason.
  ASSERT_TRUE(service.RetryFailed(id, refused.SyncFileID));
  // Two uploads from the first scan (ok.txt and setup.exe) plus the retried one make at least 3
  // POSTs.
  ASSERT_TRUE(WaitFor([&] {
    auto now = service.ListProblems(id);
    return now && now->size() == 1 && (*now)[0].State == "failed" &&
           Requests("POST /api/v1/sync/uploads") >= 3;
  })) << "waited for the retried file to be refused a second time";

  settings.blocked_extensions.clear();
  server_->SetSettings(settings);
  ASSERT_TRUE(service.RetryFailed(id, refused.SyncFileID));
  ASSERT_TRUE(WaitFor([&] { return ServerPaths(*server_, id).size() == 2; }))
      << "waited for Scans/setup.exe to reach the server after Retry";
  // "Scans/setup.exe" sorts before "ok.txt" because uppercase letters come before lowercase ones
  // in byte order.
  EXPECT_EQ(ServerPaths(*server_, id), (std::vector<std::string>{"Scans/setup.exe", "ok.txt"}));
  auto after = service.ListProblems(id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// Every upload gets a 503, so a.txt ends up in retry_wait after one attempt instead of failing for
// good.
TEST_F(MappingServiceTest, AFileWaitingForARetryIsListedAndRetryAllSendsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const int64_t id = AddMapping();
  mapping::Mapping m = *app_->Mappings()->Get(id);
  m.StableFileSeconds = 0;
  ASSERT_TRUE(app_->Mappings()->Upsert(m));
  testutil::WriteFile(m.SourcePath + "/a.txt", "a\n");
  const int64_t fault = server_->AddFault(
      devserver::FaultRule{.method = "POST", .path_prefix = "/api/v1/sync/uploads", .status = 503});
  MappingService service = Service();
  ASSERT_TRUE(app_->StartEngine());

  std::vector<queue::Problem> problems;
  ASSERT_TRUE(WaitFor([&] {
    problems = service.ListProblems(id).value_or(std::vector<queue::Problem>{});
    return !problems.empty();
  })) << "waited for a.txt to wait for a retry";
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].RelativePath, "a.txt");
  EXPECT_EQ(problems[0].State, "retry_wait");
  EXPECT_EQ(problems[0].AttemptCount, 1);
  EXPECT_NE(problems[0].ErrorMessage.find("503"), std::string::npos) << problems[0].ErrorMessage;
  // The engine's clock stands still, so the retry is never due by itself.
  EXPECT_TRUE(problems[0].NextRetryAt.has_value());
  const std::vector<std::string> warnings = LogLines("WARN");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.find("msg=\"upload failed, will retry\"") != std::string::npos &&
           line.find("path=a.txt") != std::string::npos;
  })) << ::testing::PrintToString(warnings);

  // With the fault gone, Retry all with nullopt sends a.txt at once, even though its own retry
  // time never comes.
  ASSERT_TRUE(server_->RemoveFault(fault));
  ASSERT_TRUE(service.RetryFailed(id, std::nullopt));
  ASSERT_TRUE(WaitFor([&] { return ServerPaths(*server_, id).size() == 1; }))
      << "waited for a.txt to reach the server after Retry all";
  auto after = service.ListProblems(id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace tarvel::services
