/*
 * Tests UploadForm's framing, UploadFileName, NewBoundary, UploadPayload and FileBody directly,
 * without an HTTP server. ReadAll drains any source in pieces of a chosen size. The tests use it
 * to check that the form's bytes do not depend on the piece size and that read errors reach the
 * caller unchanged. ScopedTimeZone pins TZ so the payload's local timestamp is predictable.
 */
#include "remoteapi/upload_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "base/timefmt.h"
#include "remoteapi/client.h"
#include "remoteapi/file_body.h"
#include "testutil/temp_dir.h"

namespace tarvel::remoteapi {
namespace {

// Content from memory that can fail after a number of bytes.
class MemoryBody : public base::BodySource {
 public:
  // The default fail_at of npos means reads never fail.
  explicit MemoryBody(std::string data, size_t fail_at = std::string::npos)
      : data_(std::move(data)), fail_at_(fail_at) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Reads stop short at fail_at (see end below), so the error comes only on the call after
    // exactly fail_at bytes. For example, 1000 bytes with fail_at 500 yields 500 bytes, then the
    // error.
    if (pos_ == fail_at_) return base::Fail("read source: input/output error");
    size_t end = std::min(data_.size(), fail_at_);
    size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  bool CanRewind() const override { return true; }
  base::Status Rewind() override {
    pos_ = 0;
    return {};
  }

 private:
  std::string data_;
  size_t fail_at_;
  size_t pos_ = 0;
};

// A zero-byte read ends the loop. The first error is returned, and the bytes gathered so far are
// dropped.
base::Result<std::string> ReadAll(base::BodySource& src, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(size_t n, src.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(UploadFormTest, WritesPayloadThenFileThenClosingBoundary) {
  // The content holds CRLF and a line that looks like a boundary, to show the form copies it
  // verbatim without scanning it.
  MemoryBody content("hello\r\n--not-a-boundary\r\n");
  UploadForm form("B0UND", R"({"mapping_id":7})", "report.pdf", content);
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=B0UND");
  const std::string want =
      "--B0UND\r\n"
      "Content-Disposition: form-data; name=\"payload\"\r\n"
      "\r\n"
      "{\"mapping_id\":7}\r\n"
      "--B0UND\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"report.pdf\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "hello\r\n--not-a-boundary\r\n"
      "\r\n--B0UND--\r\n";
  // The same bytes whatever piece size the transport asks for.
  for (size_t piece : {1, 3, 7, 64, 4096}) {
    // Each pass restarts from the head. Piece 1 puts every framing byte in its own Read, while
    // 4096 takes the whole form in one.
    ASSERT_TRUE(form.Rewind());
    auto got = ReadAll(form, piece);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << "piece " << piece;
  }
}

TEST(UploadFormTest, ContentErrorReachesTheReaderUnchanged) {
  // 1000 bytes failing at 500, read 128 at a time: the head and the first 500 content bytes go
  // out, then the content's error passes through Read's TARVEL_ASSIGN_OR_RETURN untouched.
  MemoryBody content(std::string(1000, 'x'), 500);
  UploadForm form("B", "{}", "a.bin", content);
  auto got = ReadAll(form, 128);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read source: input/output error");
}

TEST(UploadFormTest, FileNameIsTheLastPathElementEscaped) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Trailing slashes are stripped before the last element is taken ("dir//" gives "dir"). Quote
  // and backslash get a backslash, and CR/LF become %0D/%0A, so the injected header stays inside
  // the name. Non-ASCII bytes pass through as is.
  const Case cases[] = {
      {"2024/Q1/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"dir/sub/", "sub"},
      {"dir//", "dir"},
      {"", "."},
      {"///", "/"},
      {"a/say \"hi\".txt", "say \\\"hi\\\".txt"},
      {"a/back\\slash.txt", "back\\\\slash.txt"},
      {"a/line\r\nX-Injected: 1", "line%0D%0AX-Injected: 1"},
      {"a/ไฟล์.txt", "ไฟล์.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(UploadFileName(c.path), c.name) << c.path;
}

TEST(UploadFormTest, BoundariesAreFreshAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string b = NewBoundary();
    // 60 is four 16-digit hex draws, 64 digits, cut to 60.
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  // All 50 draws must be distinct.
  EXPECT_EQ(seen.size(), 50u);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    // Overwrites any TZ value saved above; tzset makes the C library reread it.
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // Restores the earlier value, or removes TZ if none was set, so later tests see the original
    // zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UploadPayloadTest, MembersInOrderWithWholeSecondsInTheLocalZone) {
  auto t = base::ParseRFC3339("2024-05-01T08:30:15.987654321Z");
  ASSERT_TRUE(t);
  UploadRequest req{.MappingID = 7,
                    .RelativePath = "2024/Q1/report.pdf",
                    .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                    .Size = 1234,
                    .SourceModifiedAt = *t,
                    .IdempotencyKey = "k"};
  {
    // In POSIX TZ the sign is inverted, so "-7" means seven hours ahead of UTC.
    // 08:30:15.987654321Z then prints as 15:30:15+07:00, with the fraction dropped, not rounded up
    // to :16.
    ScopedTimeZone tz("<+07>-7");
    EXPECT_EQ(UploadPayload(req),
              "{\"mapping_id\":7,\"relative_path\":\"2024/Q1/report.pdf\",\"sha256\":"
              "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"size\":1234,"
              "\"source_modified_at\":\"2024-05-01T15:30:15+07:00\"}");
  }
  {
    // Under UTC the offset is written as Z, not +00:00.
    ScopedTimeZone tz("UTC0");
    EXPECT_NE(UploadPayload(req).find("\"source_modified_at\":\"2024-05-01T08:30:15Z\""),
              std::string::npos)
        << UploadPayload(req);
  }
}

TEST(FileBodyTest, ReadsToTheEndAndRewinds) {
  testutil::TempDir dir;
  std::string data(300000, '\0');
  // i*7 truncated to char gives a varied pattern, so a chunk that is lost, repeated or out of
  // place changes the bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testutil::WriteFile(dir.path() / "f.bin", data);

  auto body = FileBody::Open(dir.path() / "f.bin");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE((*body)->CanRewind());
  auto first = ReadAll(**body, 65536);
  ASSERT_TRUE(first);
  // EXPECT_TRUE on == avoids gtest printing both 300000-byte strings on failure.
  EXPECT_TRUE(*first == data);
  ASSERT_TRUE((*body)->Rewind());
  // A different piece size after the rewind checks that the rewind returns to offset 0, not just
  // to a chunk boundary.
  auto again = ReadAll(**body, 1000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == data);
}

TEST(FileBodyTest, MissingFileAndUnreadableBody) {
  testutil::TempDir dir;
  auto missing = FileBody::Open(dir.path() / "nope.bin");
  ASSERT_FALSE(missing);
  // Open reports "open <path>: <system error text>".
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("nope.bin") + ": No such file or directory");

  // A directory opens but cannot be read: the error names the path.
  auto d = FileBody::Open(dir.path());
  // A directory opens; the failure comes on the first Read.
  ASSERT_TRUE(d) << d.error().Message();
  char buf[16];
  auto r = (*d)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace tarvel::remoteapi
