/*
 * Tests the updater's download step against a loopback release host whose installer, signature and
 * status can be swapped per case, plus fetchTo on its own against trickling, empty and gone
 * bodies. Each Download test builds a manifest that names the host's real installer digest and
 * size, so only the arranged fault can make verification fail. Failure cases check the exact error
 * text and that no download folder remains, and the refusal cases also check that the host saw no
 * installer request. Handlers run on the server's threads, so every replaceable answer is read and
 * written under the fixture's mutex.
 */
#include "updater/download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/loopback_server.h"
#include "testutil/temp_dir.h"
#include "updater/test_signing.h"
#include "updater/verify.h"

namespace tarvel::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A release host: the installer and its signature, each replaceable.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads are verified against the pinned key, so signing here only works when the pinned
    // key is the development one whose private half the test can load.
    if (!PINNED_KEY_IS_DEV) GTEST_SKIP() << "a release key is pinned; its private half is not here";
    key_ = testing::LoadPrivateKey(DEV_SIGNING_KEY);
    ASSERT_NE(key_, nullptr);
    installer_ = std::string(300'000, '\0');
    // Non-uniform content, so a body that is shifted, cut or replaced gets a different digest and
    // signature.
    for (size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<char>(i * 31 + 7);
    signature_ = testing::Sign(key_.get(), installer_);
    auto& s = server_.server();
    // Counts requests and answers with whatever status and body a case set, falling back to the
    // real installer.
    s.Get("/stable/0.2.0/setup.run", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++installer_requests_;
      res.status = installer_status_;
      res.set_content(served_installer_.value_or(installer_), "application/octet-stream");
    });
    s.Get("/stable/0.2.0/setup.run.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(served_signature_.value_or(signature_), "application/octet-stream");
    });
    // Where a CDN sends its clients on.
    s.Get(R"(/moved/(setup\.run(\.sig)?))",
          [](const httplib::Request& req, httplib::Response& res) {
            // matches[1] captures the whole file name, with ".sig" when present, so both files
            // redirect to their own real path.
            res.set_redirect("/stable/0.2.0/" + std::string(req.matches[1]));
          });
    // An installer that never ends.
    s.Get("/stable/0.2.0/endless.run", [](const httplib::Request&, httplib::Response& res) {
      // The provider never calls done, so only the client's size cap can end this transfer.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string piece(16 * 1024, 'e');
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    server_.Start();
  }

  // The digest and size are taken from the served installer, so an unaltered download passes
  // VerifyArtifact.
  Manifest ReleaseManifest() const {
    return Manifest{.Schema = 1,
                    .Version = "0.2.0",
                    .LinuxAMD64 = {.URL = server_.Url("/stable/0.2.0/setup.run"),
                                   .SigURL = server_.Url("/stable/0.2.0/setup.run.sig"),
                                   .SHA256 = testing::Sha256Hex(installer_),
                                   .SizeBytes = static_cast<int64_t>(installer_.size())}};
  }
  Config TestConfig() const {
    // 0.1.2 is older than the manifest's 0.2.0, so the version check passes; FreeSpace is left
    // unset unless a case sets it.
    return Config{.ManifestURL = "", .CurrentVersion = "0.1.2", .DataDir = data_.path().string()};
  }
  std::string Dir() const { return DownloadDir(data_.path().string(), "0.2.0"); }

  testutil::TempDir data_;
  testutil::LoopbackServer server_;
  testing::PrivateKey key_{nullptr};
  std::string installer_;
  std::string signature_;
  std::mutex mu_;
  // Read by the handlers on server threads while the test thread changes them between cases.
  int installer_status_ = 200;                   // guarded by mu_
  int installer_requests_ = 0;                   // guarded by mu_
  std::optional<std::string> served_installer_;  // guarded by mu_
  std::optional<std::string> served_signature_;  // guarded by mu_
};

// The stale file proves Download empties an existing folder before fetching; the stat checks pin
// the folder to 0700 and both files to 0600.
TEST_F(DownloadTest, FetchesVerifiesAndReportsProgress) {
  // An earlier run's leftovers go first.
  fs::create_directories(Dir());
  testutil::WriteFile(Dir() + "/stale", "old");
  std::vector<std::pair<int64_t, int64_t>> calls;
  base::Result<std::string> path =
      Download(base::Context::Background(), TestConfig(), ReleaseManifest(),
               [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, Dir() + "/setup.run");
  EXPECT_TRUE(testutil::ReadFile(*path) == installer_);
  EXPECT_TRUE(testutil::ReadFile(Dir() + "/setup.run.sig") == signature_);
  EXPECT_FALSE(fs::exists(Dir() + "/stale"));
  struct stat st {};
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {kInstallerName, kSignatureName}) {
    ASSERT_EQ(stat((Dir() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Every call must report the installer's declared size as its total, and done must grow
  // strictly, ending at the full 300000 bytes.
  ASSERT_FALSE(calls.empty());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, static_cast<int64_t>(installer_.size()));
    if (i > 0) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(installer_.size()));
}

TEST_F(DownloadTest, ARedirectedReleaseIsFetched) {
  Manifest manifest = ReleaseManifest();
  manifest.LinuxAMD64.URL = server_.Url("/moved/setup.run");
  manifest.LinuxAMD64.SigURL = server_.Url("/moved/setup.run.sig");
  base::Result<std::string> path =
      Download(base::Context::Background(), TestConfig(), manifest, {});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(testutil::ReadFile(*path) == installer_);
}

// Each case must fail with its exact message and leave no folder behind; one byte more trips
// fetchTo's cap at the declared size, while one byte less is only caught by VerifyArtifact's size
// check.
TEST_F(DownloadTest, EveryFailureLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"one byte more", [&] { served_installer_ = installer_ + "x"; },
       fmt::format("download installer: body is larger than the declared {} bytes",
                   installer_.size())},
      {"one byte less", [&] { served_installer_ = installer_.substr(1); },
       fmt::format("artifact is {} bytes, manifest says {}", installer_.size() - 1,
                   installer_.size())},
      {"not found", [&] { installer_status_ = 404; }, "download installer: HTTP 404"},
      {"signature too long", [&] { served_signature_ = std::string(1025, 's'); },
       "download signature: body is larger than the declared 1024 bytes"},
      {"signature cut short", [&] { served_signature_ = signature_.substr(0, 200); },
       "artifact signature does not verify against any pinned key"},
      {"signature over other bytes",
       [&] { served_signature_ = testing::Sign(key_.get(), installer_ + "x"); },
       "artifact signature does not verify against any pinned key"},
      {"digest of another file", [&] { served_installer_ = std::string(installer_.size(), 'z'); },
       fmt::format("artifact sha256 is {}, manifest says {}",
                   testing::Sha256Hex(std::string(installer_.size(), 'z')),
                   testing::Sha256Hex(installer_))},
      {"signed by another key",
       [&] {
         testing::PrivateKey other = testing::NewRsaKey();
         served_signature_ = testing::Sign(other.get(), installer_);
       },
       "artifact signature does not verify against any pinned key"},
  };
  for (const Case& c : cases) {
    {
      // Reset and arrange under the lock, since the handlers read these fields concurrently.
      std::lock_guard lock(mu_);
      installer_status_ = 200;
      served_installer_.reset();
      served_signature_.reset();
      c.arrange();
    }
    base::Result<std::string> path =
        Download(base::Context::Background(), TestConfig(), ReleaseManifest(), {});
    ASSERT_FALSE(path.has_value()) << c.what;
    EXPECT_EQ(path.error().Message(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(Dir())) << c.what;
  }
}

// All of these are refused before any transfer starts, which the zero request count at the end
// confirms.
TEST_F(DownloadTest, WhatCannotBeInstalledIsRefusedBeforeAnythingIsFetched) {
  const std::string data_dir = data_.path().string();
  struct Case {
    const char* what;
    std::function<void(Manifest&, Config&)> arrange;
    std::string want;
  } cases[] = {
      {"a declared size over the limit",
       [](Manifest& m, Config&) { m.LinuxAMD64.SizeBytes = int64_t{1} << 40; },
       "download: the installer's declared 1099511627776 bytes exceed the limit of 536870912 "
       "bytes"},
      {"one byte over the limit",
       [](Manifest& m, Config&) { m.LinuxAMD64.SizeBytes = kMaxInstallerBytes + 1; },
       "download: the installer's declared 536870913 bytes exceed the limit of 536870912 bytes"},
      {"too little free space",
       [](Manifest&, Config& c) {
         // Needed space is the declared installer size plus the signature cap: 300000 + 1024 =
         // 301024, and 301000 is 24 bytes short.
         c.FreeSpace = [](const std::string&) -> base::Result<int64_t> { return 301'000; };
       },
       fmt::format("download: 301024 bytes needed, only 301000 bytes free in {}", data_dir)},
      {"free space unknown",
       [](Manifest&, Config& c) {
         c.FreeSpace = [](const std::string&) -> base::Result<int64_t> {
           // A failing free-space probe refuses the download too, with its error wrapped as
           // "download: free space: ...".
           return base::Fail("statvfs: Input/output error");
         };
       },
       "download: free space: statvfs: Input/output error"},
      {"the running version", [](Manifest& m, Config&) { m.Version = "0.1.2"; },
       "download: version 0.1.2 is not newer than the running 0.1.2"},
      {"an older version", [](Manifest& m, Config&) { m.Version = "0.1.1"; },
       "download: version 0.1.1 is not newer than the running 0.1.2"},
  };
  for (const Case& c : cases) {
    Manifest manifest = ReleaseManifest();
    Config config = TestConfig();
    c.arrange(manifest, config);
    base::Result<std::string> path = Download(base::Context::Background(), config, manifest, {});
    ASSERT_FALSE(path.has_value()) << c.what;
    EXPECT_EQ(path.error().Message(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(data_.path() / "update" / manifest.Version)) << c.what;
  }
  std::lock_guard lock(mu_);
  // Taken under the lock because the counter is written by handler threads.
  EXPECT_EQ(installer_requests_, 0);
}

TEST_F(DownloadTest, JustEnoughFreeSpaceIsEnough) {
  Config config = TestConfig();
  // 300000 + 1024 = 301024 exactly; success here shows that equal free space is enough.
  const int64_t needed = static_cast<int64_t>(installer_.size()) + kMaxSignatureBytes;
  std::string asked;
  config.FreeSpace = [&](const std::string& folder) -> base::Result<int64_t> {
    // Records the folder asked about, which must be the data folder itself, since the download
    // folder does not exist yet when the check runs.
    asked = folder;
    return needed;
  };
  base::Result<std::string> path =
      Download(base::Context::Background(), config, ReleaseManifest(), {});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(asked, data_.path().string());
}

TEST_F(DownloadTest, AnEndlessBodyStopsOneBytePastTheDeclaredSize) {
  Manifest manifest = ReleaseManifest();
  manifest.LinuxAMD64.URL = server_.Url("/stable/0.2.0/endless.run");
  // Declared far below what the endless body sends, so the cap is what stops it.
  manifest.LinuxAMD64.SizeBytes = 100'000;
  int64_t most = 0;
  base::Result<std::string> path =
      Download(base::Context::Background(), TestConfig(), manifest,
               [&](int64_t done, int64_t) { most = std::max(most, done); });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Message(),
            "download installer: body is larger than the declared 100000 bytes");
  // What reached the file: never more than the declared size and the one
  // byte that shows the body is too long.
  EXPECT_EQ(most, 100'001);
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(DownloadTest, AManifestVersionThatIsNoVersionNamesNoFolder) {
  Manifest manifest = ReleaseManifest();
  // A version that could climb out of the data folder is refused by the version parse before any
  // folder is named or created.
  manifest.Version = "../../escape";
  base::Result<std::string> path =
      Download(base::Context::Background(), TestConfig(), manifest, {});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Message(), "download: \"../../escape\" is not MAJOR.MINOR.PATCH");
  EXPECT_FALSE(fs::exists(data_.path() / "update"));
}

// A body sent in pieces, with a pause before the given piece.
class TricklingServer {
 public:
  // Each piece is 100 bytes, so offset / 100 is the index of the next piece; pause_before of -1
  // matches no piece, giving an even trickle.
  TricklingServer(int pieces, std::chrono::milliseconds gap, int pause_before,
                  std::chrono::milliseconds pause) {
    server_.server().Get("/file", [=](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [=](size_t offset, httplib::DataSink& sink) {
            const int piece = static_cast<int>(offset / 100);
            // Ends the body after exactly `pieces` pieces, so 10 pieces give 1000 bytes.
            if (piece == pieces) {
              sink.done();
              return true;
            }
            // The wait comes before each write, so a pause before piece 3 leaves the client silent
            // after three pieces have arrived.
            std::this_thread::sleep_for(piece == pause_before ? pause : gap);
            const std::string data(100, 'p');
            return sink.write(data.data(), data.size());
          });
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/file"); }

 private:
  testutil::LoopbackServer server_;
};

// The stall limit applies to silence between reads, not to the whole transfer.
TEST(FetchToTest, ASilentTransferIsAbandonedAndASteadyOneIsNot) {
  testutil::TempDir dir;
  auto http = base::HttpClient::Create();
  // Ten pieces 50 ms apart: never silent for the 400 ms limit, though the
  // whole takes longer than it.
  TricklingServer steady(10, 50ms, -1, 0ms);
  base::Status ok =
      fetchTo(base::Context::Background(), *http, steady.Url(), dir.Join("a"), 1000, {}, 400ms);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(fs::file_size(dir.Join("a")), 1000u);

  // Silent for far longer than the limit after the third piece.
  TricklingServer stalling(10, 0ms, 3, 20s);
  base::Status stalled =
      fetchTo(base::Context::Background(), *http, stalling.Url(), dir.Join("b"), 1000, {}, 400ms);
  ASSERT_FALSE(stalled.has_value());
  // The stall shows up as a cancelled context, not as a timeout or HTTP error.
  EXPECT_TRUE(base::Is(stalled.error(), base::kErrCanceled)) << stalled.error().Message();
}

// A zero-length 200 body still creates the destination file, while a non-200 answer fails with
// "HTTP <code>" and leaves no file at all.
TEST(FetchToTest, AnEmptyBodyStillMakesTheFile) {
  testutil::TempDir dir;
  testutil::LoopbackServer server;
  server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  server.server().Get("/gone",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  server.Start();
  auto http = base::HttpClient::Create();
  base::Status ok =
      fetchTo(base::Context::Background(), *http, server.Url("/empty"), dir.Join("e"), 10, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(fs::exists(dir.Join("e")));
  base::Status gone =
      fetchTo(base::Context::Background(), *http, server.Url("/gone"), dir.Join("g"), 10, {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "HTTP 410");
  EXPECT_FALSE(fs::exists(dir.Join("g")));
}

}  // namespace
}  // namespace tarvel::updater
