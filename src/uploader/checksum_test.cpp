/*
 * Tests HashFile against fixed digests and sizes, and its error kinds for missing, cancelled and
 * non-regular inputs. Files are written to a fresh temporary folder per test. The IdempotencyKey
 * tests compare against SHA256Hex of a hand-built string, which pins the field order and the
 * separator.
 */
#include "uploader/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/regular_file.h"
#include "testutil/temp_dir.h"

namespace tarvel::uploader {
namespace {

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  // Bytes cycle through 0 to 250; 1 MiB is not a multiple of 251, so each 1 MiB read starts at a
  // different point of the cycle.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

TEST(HashFileTest, KnownDigests) {
  struct Case {
    std::string name;
    std::string content;
    std::string sha256;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million_a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Spans several 1 MiB reads and ends with a short one.
      {"three_mib_and_seven", Pattern(3 * 1048576 + 7),
       "f578a61853ca2f4272dba551bd868420e22302fbb6d6dfc0cc80da1d2c7b779f"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    testutil::WriteFile(path, c.content);
    auto digest = HashFile(path);
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    EXPECT_EQ(digest->SHA256, c.sha256);
    // Size is the byte count read, 0 for the empty file.
    EXPECT_EQ(digest->Size, static_cast<int64_t>(c.content.size()));
  }
}

TEST(HashFileTest, MissingFileIsRecognisable) {
  testutil::TempDir dir;
  const std::string path = dir.Join("gone.txt");
  // Nothing is created at path, so the open fails before any read.
  auto digest = HashFile(path);
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(platform::IsNotExist(digest.error()));
  EXPECT_EQ(digest.error().Message(), "open " + path + ": No such file or directory");
}

TEST(HashFileTest, FileInPlaceOfAFolderCountsAsMissing) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("sub"), "now a file");
  // "sub" is a file, so the path runs through a file where a folder should be; this still counts
  // as not existing.
  auto digest = HashFile(dir.Join("sub/a.txt"));
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(platform::IsNotExist(digest.error()));
}

TEST(HashFileTest, ReadingStopsOnceTheContextIsDone) {
  testutil::TempDir dir;
  const std::string path = dir.Join("large.bin");
  testutil::WriteFile(path, std::string(3 << 20, 'x'));
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  // A live context does not interfere: all 3 MiB (3145728 bytes) are read.
  auto live = HashFile(path, scope.ctx);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(live->Size, 3 << 20);

  scope.cancel();
  // Same context after cancel: the check before the first read fails, and the error gains the
  // "hash <path>" prefix while keeping kErrCanceled.
  auto stopped = HashFile(path, scope.ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::kErrCanceled)) << stopped.error().Message();
  EXPECT_EQ(stopped.error().Message(), "hash " + path + ": context canceled");
}

TEST(HashFileTest, AnythingButARegularFileIsRefusedUnread) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto digest = HashFile(folder);
  ASSERT_FALSE(digest.has_value());
  // A directory exists, so it must not count as missing; it is refused at open with
  // kErrNotRegularFile.
  EXPECT_FALSE(platform::IsNotExist(digest.error()));
  EXPECT_TRUE(base::Is(digest.error(), platform::kErrNotRegularFile));
  EXPECT_EQ(digest.error().Message(), "open " + folder + ": not a regular file: is a directory");
}

constexpr char kDevice[] = "01HZX3V8Q9M2K7R4T6W1Y5B0CD";
constexpr char kHelloSHA[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(IdempotencyKeyTest, IsSHA256OfThePipeJoinedFields) {
  // sha256("01HZX3V8Q9M2K7R4T6W1Y5B0CD|7|docs/a.txt|2cf24d...9824")
  EXPECT_EQ(IdempotencyKey(kDevice, 7, "docs/a.txt", kHelloSHA),
            "67d7d108103958a81cc11240abe939eb05732f94869b1717dbf290028c1dd321");
  // Cross-checks against SHA256Hex of the hand-joined string.
  EXPECT_EQ(IdempotencyKey(kDevice, 7, "docs/a.txt", kHelloSHA),
            SHA256Hex(std::string(kDevice) + "|7|docs/a.txt|" + kHelloSHA));
}

TEST(IdempotencyKeyTest, StableForSameInputsAndChangesWithEach) {
  const std::string key = IdempotencyKey(kDevice, 7, "docs/a.txt", kHelloSHA);
  EXPECT_EQ(key, IdempotencyKey(kDevice, 7, "docs/a.txt", kHelloSHA));
  // Each entry changes exactly one input: the device id in its last character, mapping 7 to 8, the
  // path, or the content digest.
  const std::string others[] = {
      IdempotencyKey("01HZX3V8Q9M2K7R4T6W1Y5B0CE", 7, "docs/a.txt", kHelloSHA),
      IdempotencyKey(kDevice, 8, "docs/a.txt", kHelloSHA),
      IdempotencyKey(kDevice, 7, "docs/b.txt", kHelloSHA),
      IdempotencyKey(kDevice, 7, "docs/a.txt", SHA256Hex("hello!")),
  };
  for (const std::string& other : others) {
    EXPECT_NE(other, key);
    // 64 characters, two per SHA-256 byte.
    EXPECT_EQ(other.size(), 64u);
  }
}

TEST(IdempotencyKeyTest, MappingIdIsDecimalWithSign) {
  // Mapping ids keep their sign and full width: -12 and 1234567890123 appear as written.
  EXPECT_EQ(IdempotencyKey("D", -12, "p", "h"), SHA256Hex("D|-12|p|h"));
  EXPECT_EQ(IdempotencyKey("D", 1234567890123, "p", "h"), SHA256Hex("D|1234567890123|p|h"));
}

}  // namespace
}  // namespace tarvel::uploader
