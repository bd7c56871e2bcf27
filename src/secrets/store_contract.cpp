/*
 * Defines behaviour tests that every Store implementation has to pass, building fresh stores
 * through the StoreFactory parameter so that each test binary only instantiates the suite with its
 * own factory. Each test deletes what it set, because the keyring store writes into a collection
 * that persists between tests.
 */
#include "secrets/store_contract.h"

namespace tarvel::secrets {
namespace {

// Checks both the sentinel's identity and its exact text, so a store that wraps kErrNotFound with
// extra context would fail here.
void ExpectNotFound(Store& store, std::string_view key) {
  auto got = store.Get(key);
  ASSERT_FALSE(got.has_value()) << "unexpected value: " << *got;
  EXPECT_TRUE(base::Is(got.error(), kErrNotFound)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "secrets: not found");
}

void ExpectValue(Store& store, std::string_view key, std::string_view want) {
  auto got = store.Get(key);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
}

// A key that was never set must read as not found, and deleting it must succeed instead of
// reporting an error.
TEST_P(StoreContractTest, MissingKeyIsNotFoundAndDeletesCleanly) {
  auto store = Make();
  ExpectNotFound(*store, "never_set");
  auto deleted = store->Delete("never_set");
  EXPECT_TRUE(deleted.has_value()) << deleted.error().Message();
}

TEST_P(StoreContractTest, SetGetReplaceDelete) {
  auto store = Make();
  ASSERT_TRUE(store->Set(kRefreshTokenKey, "rt-1").has_value());
  ExpectValue(*store, kRefreshTokenKey, "rt-1");
  ASSERT_TRUE(store->Set(kRefreshTokenKey, "rt-2 rotated").has_value());
  ExpectValue(*store, kRefreshTokenKey, "rt-2 rotated");
  ASSERT_TRUE(store->Delete(kRefreshTokenKey).has_value());
  ExpectNotFound(*store, kRefreshTokenKey);
  EXPECT_TRUE(store->Delete(kRefreshTokenKey).has_value());
}

// Every value must pass through Set and Get unchanged, including the empty string, an embedded NUL
// and a 0xff byte, and a value exactly kMaxValueBytes long, the largest the limit accepts.
TEST_P(StoreContractTest, ValuesKeepTheirBytes) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"ascii token", "eyJhbGciOi.J9-_~+/="},
      {"utf-8 text", "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa caf\xc3\xa9"},
      {"empty", ""},
      {"arbitrary bytes", std::string("a\0b\xff\x01", 5)},
      {"quotes and newlines", "a \"b\"\n\tc\\"},
      {"largest accepted", std::string(kMaxValueBytes, 'x')},
  };
  auto store = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = store->Set(kRefreshTokenKey, c.value);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    ExpectValue(*store, kRefreshTokenKey, c.value);
  }
  ASSERT_TRUE(store->Delete(kRefreshTokenKey).has_value());
}

// One byte over the limit, 2561 bytes, must fail with kErrTooBig and leave the earlier value
// readable.
TEST_P(StoreContractTest, RejectsTooBigValueAndKeepsTheOldOne) {
  auto store = Make();
  ASSERT_TRUE(store->Set(kRefreshTokenKey, "kept").has_value());
  auto set = store->Set(kRefreshTokenKey, std::string(kMaxValueBytes + 1, 'x'));
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(base::Is(set.error(), kErrTooBig));
  EXPECT_EQ(set.error().Message(), "data passed to Set was too big");
  ExpectValue(*store, kRefreshTokenKey, "kept");
  ASSERT_TRUE(store->Delete(kRefreshTokenKey).has_value());
}

// The service limit is inclusive: a 511-byte service name is accepted and 512 bytes is refused,
// whatever the key and value.
TEST_P(StoreContractTest, RejectsServiceNameOf512Bytes) {
  auto at_limit = Make(std::string(kMaxServiceBytes, 's'));
  auto ok = at_limit->Set("k", "v");
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(at_limit->Delete("k").has_value());

  auto too_long = Make(std::string(kMaxServiceBytes + 1, 's'));
  auto set = too_long->Set("k", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(base::Is(set.error(), kErrTooBig)) << set.error().Message();
}

// Two stores that differ only in service must not see each other's keys, and deleting one key must
// leave the other key of the same store intact.
TEST_P(StoreContractTest, KeysAndServicesAreSeparate) {
  auto store = Make();
  auto other_service = Make("tarvel-sync-agent-other");
  ASSERT_TRUE(store->Set("a", "value a").has_value());
  ASSERT_TRUE(store->Set("b", "value b").has_value());
  ExpectNotFound(*other_service, "a");
  ASSERT_TRUE(other_service->Delete("a").has_value());
  ExpectValue(*store, "a", "value a");

  ASSERT_TRUE(store->Delete("a").has_value());
  ExpectNotFound(*store, "a");
  ExpectValue(*store, "b", "value b");
  ASSERT_TRUE(store->Delete("b").has_value());
}

}  // namespace
}  // namespace tarvel::secrets
