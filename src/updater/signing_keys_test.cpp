/*
 * Tests the key parser with freshly generated keys. A block under another label is accepted, and
 * only the first block of a text is read. The pinned set is one 2048-bit RSA key. Each kind of
 * faulty entry ends the process with its message, checked in a death test.
 */
#include "updater/signing_keys.h"

#include <gtest/gtest.h>

#include "updater/test_signing.h"

namespace tarvel::updater {
namespace {

TEST(SigningKeysTest, TakesTheFirstBlockWhateverItsLabel) {
  testing::PrivateKey first = testing::NewRsaKey();
  testing::PrivateKey second = testing::NewRsaKey();
  std::string relabelled = testing::PublicPem(first.get());
  // Replaces the label in both the BEGIN and END lines, since each holds "PUBLIC KEY".
  for (size_t at; (at = relabelled.find("PUBLIC KEY")) != std::string::npos;) {
    relabelled.replace(at, 10, "RELEASE SIGNING KEY");
  }
  // A second block in the same text is not looked at.
  const std::string two = testing::PublicPem(second.get()) + "junk\n" + relabelled;
  const std::string_view pems[] = {relabelled, two};
  std::vector<PublicKey> keys = mustParseSigningKeys(pems);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(EVP_PKEY_eq(keys[0].get(), first.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(keys[1].get(), second.get()), 1);
}

TEST(SigningKeysTest, ThePinnedKeyIsAnRsaKey) {
  ASSERT_EQ(PinnedKeys().size(), 1u);
  EXPECT_EQ(EVP_PKEY_base_id(PinnedKeys()[0].get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_bits(PinnedKeys()[0].get()), 2048);
}

TEST(SigningKeysDeathTest, AFaultyBuildStopsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check, instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  const std::string ec_pem = testing::PublicPem(ec.get());
  struct Case {
    std::string pem;
    const char* message;
  } cases[] = {
      {"not a key", "updater: pinned signing key is not valid PEM"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "updater: pinned signing key: "},
      {ec_pem, "updater: pinned signing key is not RSA"},
  };
  for (const Case& c : cases) {
    const std::string_view pems[] = {c.pem};
    EXPECT_DEATH(mustParseSigningKeys(pems), c.message) << c.pem;
  }
}

}  // namespace
}  // namespace tarvel::updater
