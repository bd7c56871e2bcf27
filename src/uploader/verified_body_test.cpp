#include "uploader/verified_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace tarvel::uploader {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPiece = 4096;

std::string Content(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 13);
  return out;
}

// Sets the file's modification time to a fixed instant, so that a rewrite
// within the same clock tick still shows as a change where a case needs one.
void SetModified(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Everything the body hands out until it ends, and how it ended.
struct Streamed {
  std::string bytes;
  base::Status end;
};

Streamed Drain(VerifiedBody& body, const std::function<void()>& after_first_piece) {
  Streamed out;
  char buffer[kPiece];
  bool first = true;
  for (;;) {
    base::Result<size_t> n = body.Read(std::span<char>(buffer, sizeof buffer));
    if (!n) {
      out.end = base::Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buffer, *n);
    if (first && after_first_piece) after_first_piece();
    first = false;
  }
}

class VerifiedBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("report.bin");
    testutil::WriteFile(path_, original_);
    SetModified(path_, 1'700'000'000);
  }

  std::string path_;
  const std::string original_ = Content(5 * kPiece + 17, 'a');
  testutil::TempDir dir_;
};

TEST_F(VerifiedBodyTest, UnchangedFileStreamsWholeAndEnds) {
  auto file = SourceFile::Open(path_);
  ASSERT_TRUE(file);
  auto digest = HashFile(path_);
  ASSERT_TRUE(digest);
  VerifiedBody body(*file, digest->Size, digest->SHA256, *file->Stat());

  Streamed first = Drain(body, nullptr);
  ASSERT_TRUE(first.end) << first.end.error().Message();
  EXPECT_EQ(first.bytes, original_);

  // A repeat after a rejected token starts over and verifies again.
  ASSERT_TRUE(body.Rewind());
  Streamed again = Drain(body, nullptr);
  ASSERT_TRUE(again.end) << again.end.error().Message();
  EXPECT_EQ(again.bytes, original_);
}

TEST_F(VerifiedBodyTest, ChangeWhileStreamingFailsBeforeTheEnd) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"append",
       [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "tail"; }},
      {"truncate", [](const std::string& p) { fs::resize_file(p, kPiece * 2); }},
      {"overwrite in place with the same size",
       [this](const std::string& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(original_.size() - 10));
         f << "0123456789";
       }},
      {"same bytes rewritten later",
       [this](const std::string& p) {
         testutil::WriteFile(p, original_);
         SetModified(p, 1'700'000'100);
       }},
      {"renamed over",
       [this](const std::string& p) {
         const std::string other = dir_.Join("new.bin");
         testutil::WriteFile(other, Content(original_.size(), 'x'));
         fs::rename(other, p);
       }},
      {"removed", [](const std::string& p) { fs::remove(p); }},
  };
  const auto digest = HashFile(path_);
  ASSERT_TRUE(digest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(path_, original_);
    SetModified(path_, 1'700'000'000);
    auto file = SourceFile::Open(path_);
    ASSERT_TRUE(file);
    VerifiedBody body(*file, digest->Size, digest->SHA256, *file->Stat());

    Streamed out = Drain(body, [&] { c.change(path_); });
    ASSERT_FALSE(out.end) << "the body ended as if complete";
    EXPECT_TRUE(base::Is(out.end.error(), kErrChangedDuringUpload)) << out.end.error().Message();
    // The closing boundary follows only a complete body, and no byte past
    // the job's size was handed out.
    EXPECT_LE(out.bytes.size(), original_.size());
  }
}

TEST_F(VerifiedBodyTest, WrongExpectationIsCaughtEvenWithoutAChange) {
  // A job made from a torn read of an earlier version: same size, other hash.
  auto file = SourceFile::Open(path_);
  ASSERT_TRUE(file);
  VerifiedBody body(*file, static_cast<int64_t>(original_.size()), SHA256Hex("something else"),
                    *file->Stat());
  Streamed out = Drain(body, nullptr);
  ASSERT_FALSE(out.end);
  EXPECT_TRUE(base::Is(out.end.error(), kErrChangedDuringUpload));
}

}  // namespace
}  // namespace tarvel::uploader
