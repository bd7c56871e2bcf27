/*
 * Checks the proof-key helpers. The S256 challenge is compared against a published example pair.
 * Base64URL is checked for its alphabet and for unpadded lengths. Generated verifiers and states
 * are checked for their documented lengths and URL-safe characters, and for not repeating across
 * fifty draws.
 */
#include "auth/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvel::auth {
namespace {

// True when every character is in the URL-safe base64 alphabet. The empty string passes, and any
// '=' or '+' or '/' fails, so padding and the standard alphabet are both caught.
bool IsBase64URL(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PKCETest, ChallengeMatchesKnownVector) {
  // The S256 example pair of RFC 7636, appendix B.
  EXPECT_EQ(challengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, Base64URLUsesUrlAlphabetWithoutPadding) {
  // The expected output holds '-' and '_', the two characters where the URL alphabet differs from
  // standard base64.
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  // One, two and three input bytes give two, three and four characters: no '=' is appended to the
  // short groups.
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL(""), "");
}

TEST(PKCETest, GeneratedValuesHaveTheRightShapeAndDiffer) {
  std::set<std::string> verifiers;
  std::set<std::string> states;
  for (int i = 0; i < 50; ++i) {
    auto pkce = GeneratePKCE();
    ASSERT_TRUE(pkce) << pkce.error().Message();
    EXPECT_EQ(pkce->Verifier.size(), 43u);
    EXPECT_EQ(pkce->Challenge.size(), 43u);
    EXPECT_TRUE(IsBase64URL(pkce->Verifier)) << pkce->Verifier;
    EXPECT_EQ(pkce->Challenge, challengeS256(pkce->Verifier));
    verifiers.insert(pkce->Verifier);

    auto state = NewState();
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->size(), 22u);
    EXPECT_TRUE(IsBase64URL(*state)) << *state;
    states.insert(*state);
  }
  // A set drops duplicates, so a size of 50 means no verifier and no state came out twice.
  EXPECT_EQ(verifiers.size(), 50u);
  EXPECT_EQ(states.size(), 50u);
}

}  // namespace
}  // namespace tarvel::auth
