/*
 * Keeps string secrets in the desktop Secret Service through libsecret's blocking calls, with each
 * item found by two attributes: the store's service name and the caller's key. Get, Set and Delete
 * each build a fresh attribute table for one call, run a single libsecret operation, and turn any
 * GError into a base::Error. Errors meaning no Secret Service could be reached are wrapped in
 * kErrNoSecretService. NewKeyringStore only records the service name, so connection problems first
 * appear on the first call.
 */
#include "secrets/keyring_store.h"

#include <libsecret/secret.h>

namespace tarvel::secrets {

namespace {

// Two string attributes, ended by the null-named entry. With SECRET_SCHEMA_NONE, libsecret also
// stores and matches the schema name, so only items made under this schema are found.
const SecretSchema kSchema = {
    "tarvel-sync-agent",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The attribute table of one item; the strings must outlive the table.
struct Attributes {
  // The table has no free functions, so it neither copies nor frees its keys and values. That is
  // why each method keeps the key in a local string declared before the Attributes object. Copying
  // is deleted so the table is unreferenced exactly once.
  Attributes(const std::string& service, const std::string& key)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* table;
};

// Whether the error says that no Secret Service could be reached at all:
// the session bus is missing, or nothing on it provides the service.
bool NoService(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // connecting to the bus failed
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
      return true;
    default:
      return false;
  }
}

// Takes ownership of `error` and frees it, so callers must not touch it afterwards. The message is
// copied before the free.
base::Error FromGError(GError* error) {
  base::Error err(error->message != nullptr ? error->message : "secret service failure");
  if (NoService(error)) err = base::Error::WrapAs(kErrNoSecretService, err);
  g_error_free(error);
  return err;
}

class keyringStore : public Store {
 public:
  explicit keyringStore(std::string service) : service_(std::move(service)) {}

  base::Result<std::string> Get(std::string_view key) override {
    std::string k(key);
    Attributes attrs(service_, k);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(&kSchema, attrs.table, nullptr, &error);
    if (error != nullptr) return base::Fail(FromGError(error));
    // A lookup with no error and no value means no item matched.
    if (value == nullptr) return base::Fail(kErrNotFound);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The value is copied by its length, so embedded zero bytes survive.
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
  }

  base::Status Set(std::string_view key, std::string_view value) override {
    // The limits are checked before the keyring is contacted.
    TARVEL_RETURN_IF_ERROR(CheckSetLimits(service_, value));
    std::string k(key);
    Attributes attrs(service_, k);
    // The label "service:key" is only for display. Items are found by their attributes.
    std::string label = service_ + ":" + k;
    // An empty view may have a null data pointer, so an empty string literal is passed for it
    // instead.
    SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(),
                                           static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    secret_password_storev_binary_sync(&kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), secret, nullptr, &error);
    // The value is released before the error check, so it is freed on both paths. Storing under
    // attributes that already exist updates that item rather than adding a second one.
    secret_value_unref(secret);
    if (error != nullptr) return base::Fail(FromGError(error));
    return {};
  }

  base::Status Delete(std::string_view key) override {
    std::string k(key);
    Attributes attrs(service_, k);
    GError* error = nullptr;
    // FALSE without an error means nothing matched: already deleted.
    secret_password_clearv_sync(&kSchema, attrs.table, nullptr, &error);
    if (error != nullptr) return base::Fail(FromGError(error));
    return {};
  }

 private:
  const std::string service_;
};

}  // namespace

// No connection is made here; the store holds only the service name.
std::unique_ptr<Store> NewKeyringStore(std::string service) {
  return std::make_unique<keyringStore>(std::move(service));
}

}  // namespace tarvel::secrets
