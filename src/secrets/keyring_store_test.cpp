// Runs inside a private D-Bus session with its own gnome-keyring (see
// keyring_test.sh); never against the keyring of the machine's user.
#include "secrets/keyring_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "secrets/store_contract.h"

namespace tarvel::secrets {
namespace {

INSTANTIATE_TEST_SUITE_P(
    Keyring, StoreContractTest,
    ::testing::Values(StoreFactory{
        "gnome_keyring", [](std::string service) { return NewKeyringStore(std::move(service)); }}),
    [](const auto& info) { return info.param.name; });

std::map<std::string, std::string> ToMap(GHashTable* table) {
  std::map<std::string, std::string> out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    out.emplace(static_cast<const char*>(k), static_cast<const char*>(v));
  }
  return out;
}

// Reads the item back through the Secret Service API directly, not through
// the store, to check the layout other tools see.
TEST(KeyringStoreTest, ItemLayoutInTheDefaultCollection) {
  auto store = NewKeyringStore();
  ASSERT_TRUE(store->Set(kRefreshTokenKey, "rt-layout").has_value());

  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(collection, nullptr) << "no default collection";
  // A persistent collection, not the in-memory session one.
  EXPECT_STRNE(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)),
               "/org/freedesktop/secrets/collection/session");

  GList* items = secret_collection_get_items(collection);
  int found = 0;
  for (GList* l = items; l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    auto map = ToMap(attrs);
    g_hash_table_unref(attrs);
    if (map["key"] != "refresh_token") continue;
    ++found;
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"xdg:schema", "tarvel-sync-agent"},
                                                       {"service", "tarvel-sync-agent"},
                                                       {"key", "refresh_token"}}));
    gchar* label = secret_item_get_label(item);
    EXPECT_STREQ(label, "tarvel-sync-agent:refresh_token");
    g_free(label);
    ASSERT_TRUE(secret_item_load_secret_sync(item, nullptr, &error)) << error->message;
    SecretValue* value = secret_item_get_secret(item);
    ASSERT_NE(value, nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    EXPECT_EQ(std::string(bytes, length), "rt-layout");
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
  EXPECT_EQ(found, 1);  // replacing never leaves a second item behind

  ASSERT_TRUE(store->Set(kRefreshTokenKey, "rt-replaced").has_value());
  ASSERT_TRUE(store->Delete(kRefreshTokenKey).has_value());
}

}  // namespace
}  // namespace tarvel::secrets

int main(int argc, char** argv) {
  // These tests write and delete the agent's own item; on a desktop that
  // would be the user's real refresh token. Only the wrapper's private
  // session is safe.
  const char* session = getenv("TARVEL_PRIVATE_KEYRING");
  if (session == nullptr || std::string(session) != "1") {
    fprintf(stderr, "run through keyring_test.sh, which starts a private keyring\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
