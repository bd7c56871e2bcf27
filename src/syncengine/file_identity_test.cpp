// A file's identity end to end: names that differ only in letter case or
// Unicode form are different files, and a file that changes while it
// uploads ends with its final content on the server exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using FileIdentityTest = EngineTest;

// "café.txt" composed (NFC) and decomposed (NFD).
const std::string kCafeNFC = "caf\xc3\xa9.txt";
const std::string kCafeNFD = "cafe\xcc\x81.txt";

TEST_F(FileIdentityTest, NamesDifferingInCaseOrUnicodeFormArriveAsSeparateFiles) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  const std::map<std::string, std::string> files = {
      {"Makefile", "all: build\n"},     {"makefile", "all: test\n"},
      {"Report.PDF", "%PDF-1.7 upper"}, {"report.pdf", "%PDF-1.7 lower"},
      {kCafeNFC, "composed"},           {kCafeNFD, "decomposed"}};
  std::vector<std::string> rels;
  for (const auto& [rel, content] : files) {
    WriteSource(id, rel, content);
    rels.push_back(rel);
  }

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    sup->ScanNow(id);
    return AllStatus(id, rels, "synced");
  }));
  WaitQuiet(*sup, id);

  auto docs = Documents(id);
  ASSERT_EQ(docs.size(), files.size());
  for (const auto& [rel, content] : files) {
    EXPECT_EQ(docs[rel].sha256, uploader::SHA256Hex(content)) << rel;
    EXPECT_EQ(docs[rel].versions, 1) << rel;
  }
  EXPECT_EQ(UploadsStored(), 6);
  auto status = Status(*sup, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "idle");
  EXPECT_EQ(status->PendingFiles, 0);
  EXPECT_EQ(status->FailedFiles, 0);
  EXPECT_EQ(status->Detail, "");

  // A change to one file of a pair uploads that file only.
  WriteSource(id, "makefile", "all: test lint\n");
  Touch(id, "makefile", 3'000'000'000);
  ASSERT_TRUE(WaitFor([&] {
    sup->ScanNow(id);
    return Documents(id)["makefile"].versions == 2 && AllStatus(id, rels, "synced");
  }));
  WaitQuiet(*sup, id);
  sup->Stop();
  docs = Documents(id);
  EXPECT_EQ(docs["makefile"].sha256, uploader::SHA256Hex("all: test lint\n"));
  EXPECT_EQ(docs["Makefile"].versions, 1);
  EXPECT_EQ(docs["Makefile"].sha256, uploader::SHA256Hex("all: build\n"));
  EXPECT_EQ(UploadsStored(), 7);
}

// Large enough that the client is still streaming it when the server, which
// holds the request back for a while, starts reading: loopback buffers take
// a few MiB at most.
constexpr size_t kBig = 32u << 20;

std::string Bytes(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7) % 31);
  return out;
}

TEST_F(FileIdentityTest, FileChangedDuringItsUploadEndsWithItsFinalContentOnce) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  struct Case {
    const char* name;
    // Changes the file at `path`; returns its final content ("" when gone).
    std::function<std::string(const std::string& path, const std::string& v1)> change;
  };
  const std::string replacement_dir = dir_.Join("replacements");
  fs::create_directories(replacement_dir);
  const Case cases[] = {
      {"append",
       [](const std::string& p, const std::string& v1) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "appended";
         return v1 + "appended";
       }},
      {"truncate",
       [](const std::string& p, const std::string& v1) {
         fs::resize_file(p, 1000);
         return v1.substr(0, 1000);
       }},
      {"rename over",
       [&](const std::string& p, const std::string&) {
         const std::string other = replacement_dir + "/new.bin";
         const std::string v2 = Bytes(kBig / 2, 'r');
         testutil::WriteFile(other, v2);
         fs::rename(other, p);
         return v2;
       }},
      {"overwrite in place, same size",
       [](const std::string& p, const std::string& v1) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(v1.size() - 16));
         f << "sixteen new byte";
         return v1.substr(0, v1.size() - 16) + "sixteen new byte";
       }},
      {"delete",
       [](const std::string& p, const std::string&) {
         fs::remove(p);
         return std::string();
       }},
  };

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  char seed = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.name) + ".bin";
    const std::string path = SourceOf(id) + "/" + rel;
    const std::string v1 = Bytes(kBig, seed++);
    const int64_t stored_before = UploadsStored();
    const int64_t fired_before = server_->State().counters.faults_fired;
    AddFault({{"method", "POST"},
              {"path_prefix", "/api/v1/sync/uploads"},
              {"action", "delay"},
              {"delay_ms", 3000},
              {"count", 1}});
    WriteSource(id, rel, v1);

    // Scans until the upload of the first version has reached the server
    // and waits there, with the client in the middle of its body.
    ASSERT_TRUE(WaitFor([&] {
      sup->ScanNow(id);
      return server_->State().counters.faults_fired > fired_before;
    }));
    const std::string final_content = c.change(path, v1);
    // Scans run while the upload goes on.
    for (int i = 0; i < 3; ++i) ScanAndWait(*sup, id);

    if (final_content.empty()) {
      ASSERT_TRUE(WaitFor([&] {
        sup->ScanNow(id);
        return AllStatus(id, {rel}, "missing") &&
               CountSQL("SELECT count(*) FROM sync_jobs WHERE relative_path = '" + rel +
                        "' AND state IN ('queued', 'retry_wait', 'uploading')") == 0;
      }));
      EXPECT_EQ(Documents(id).count(rel), 0u);
      EXPECT_EQ(UploadsStored(), stored_before);
      continue;
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          sup->ScanNow(id);
          return AllStatus(id, {rel}, "synced");
        },
        60s));
    const devserver::Document doc = Documents(id)[rel];
    EXPECT_EQ(doc.sha256, uploader::SHA256Hex(final_content));
    EXPECT_EQ(doc.size, static_cast<int64_t>(final_content.size()));
    // The torn first version was never accepted.
    EXPECT_EQ(doc.versions, 1);
    EXPECT_EQ(UploadsStored(), stored_before + 1);
    EXPECT_EQ(Row(id, rel)->Checksum, doc.sha256);
  }
  sup->Stop();
}

}  // namespace
}  // namespace tarvel::syncengine::testing
