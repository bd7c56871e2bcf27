/*
 * Tests the order of VerifyArtifact's checks and their exact messages, and readSignature's limit.
 * The artifact is a generated installer signed with the key at DEV_SIGNING_KEY. When
 * PINNED_KEY_IS_DEV is false, the fixture skips every artifact test, since no matching signature
 * can be made.
 */
#include "updater/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "testutil/temp_dir.h"
#include "updater/test_signing.h"

namespace tarvel::updater {
namespace {

class VerifyArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PINNED_KEY_IS_DEV) GTEST_SKIP() << "a release key is pinned; its private half is not here";
    release_key_ = testing::LoadPrivateKey(DEV_SIGNING_KEY);
    ASSERT_NE(release_key_, nullptr);
    content_ = std::string(200'000, 'i');
    // Every seventh byte gets the low byte of its index, so the content isn't uniform. At 200,000
    // bytes it also needs several 64 KiB reads.
    for (size_t i = 0; i < content_.size(); i += 7) content_[i] = static_cast<char>(i);
    testutil::WriteFile(artifact_, content_);
    testutil::WriteFile(signature_, testing::Sign(release_key_.get(), content_));
  }

  base::Status Verify(const std::string& hex, int64_t size) {
    return VerifyArtifact(artifact_, signature_, hex, size);
  }
  int64_t Size() const { return static_cast<int64_t>(content_.size()); }

  testutil::TempDir dir_;
  // These initializers use dir_, which works because dir_ is declared, and so constructed, first.
  const std::string artifact_ = dir_.Join("setup.run");
  const std::string signature_ = dir_.Join("setup.run.sig");
  std::string content_;
  testing::PrivateKey release_key_{nullptr};
};

TEST_F(VerifyArtifactTest, AGenuineInstallerVerifies) {
  base::Status ok = Verify(testing::Sha256Hex(content_), Size());
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  std::string upper = testing::Sha256Hex(content_);
  // The upper-case digest must verify too, since hex digits decode in either case.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ok = Verify(upper, Size());
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

TEST_F(VerifyArtifactTest, EachCheckFailsWithItsMessage) {
  const std::string hex = testing::Sha256Hex(content_);
  std::string wrong_hex = hex;
  // Switching the first digit between '0' and '1' always changes it, whatever it was.
  wrong_hex[0] = wrong_hex[0] == '0' ? '1' : '0';
  // Dropping one digit fails as odd length. Dropping two still decodes, but one byte short, so it
  // fails as a digest mismatch.
  struct Case {
    std::string hex;
    int64_t size;
    std::string want;
  } cases[] = {
      {hex, Size() + 1, fmt::format("artifact is {} bytes, manifest says {}", Size(), Size() + 1)},
      {hex.substr(1), Size(), "manifest sha256 is not hex: odd length hex string"},
      {"zz" + hex.substr(2), Size(), "manifest sha256 is not hex: invalid byte: U+007A 'z'"},
      {wrong_hex, Size(), fmt::format("artifact sha256 is {}, manifest says {}", hex, wrong_hex)},
      {hex.substr(2), Size(),
       fmt::format("artifact sha256 is {}, manifest says {}", hex, hex.substr(2))},
  };
  for (const Case& c : cases) {
    base::Status got = Verify(c.hex, c.size);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(VerifyArtifactTest, OnlyAPinnedKeysSignatureCounts) {
  testing::PrivateKey other = testing::NewRsaKey();
  const std::string hex = testing::Sha256Hex(content_);
  // The signature with a newline appended fails because readSignature keeps every byte.
  struct Case {
    std::string signature;
    const char* want;
  } cases[] = {
      {testing::Sign(other.get(), content_),
       "artifact signature does not verify against any pinned key"},
      {testing::Sign(release_key_.get(), content_ + "x"),
       "artifact signature does not verify against any pinned key"},
      {testing::Sign(release_key_.get(), content_) + "\n",
       "artifact signature does not verify against any pinned key"},
      {"", "signature file is empty"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(signature_, c.signature);
    base::Status got = Verify(hex, Size());
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(VerifyArtifactTest, MissingFilesNameTheStep) {
  const std::string hex = testing::Sha256Hex(content_);
  // With only the signature gone, the failure comes from opening it, after the hash has matched.
  // With the artifact gone too, stat fails first.
  std::filesystem::remove(signature_);
  base::Status got = Verify(hex, Size());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("open signature: ")) << got.error().Message();
  std::filesystem::remove(artifact_);
  got = Verify(hex, Size());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("stat artifact: ")) << got.error().Message();
}

TEST(ReadSignatureTest, ReadsAtMostTheLimitAsItIs) {
  testutil::TempDir dir;
  const std::string path = dir.Join("sig");
  // The file holds 1,500 bytes, of which exactly 1,024 come back, newlines included.
  testutil::WriteFile(path, std::string(1500, '\n'));
  base::Result<std::string> got = readSignature(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(1024, '\n'));  // no trimming
}

}  // namespace
}  // namespace tarvel::updater
