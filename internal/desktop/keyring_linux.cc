// The keyring through libsecret. The secrets are of the program's own
// schema, so that they are told apart from every other program's and a
// person looking into the keyring sees whose they are.

#include <libsecret/secret.h>

#include <memory>

#include "internal/desktop/keyring.h"

namespace pel::desktop {

namespace {

const SecretSchema kSchema = {"org.pellistan.Pellistan.Key",
                              SECRET_SCHEMA_NONE,
                              {{"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Service = std::unique_ptr<SecretService, Unref>;

base::Error noKeyring(std::string_view doing, GError* err) {
  std::string why = err ? err->message : "no answer";
  if (err) g_error_free(err);
  return base::Error(kNoKeyring, std::string(doing) + ": " + why);
}

base::Result<Service> open() {
  GError* err = nullptr;
  // A service of our own each time, not the process-wide one libsecret
  // keeps, which would stay bound to a keyring gone since.
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) return base::Fail(noKeyring("open the keyring", err));
  return Service(s);
}

struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  explicit Attributes(std::string_view id) {
    g_hash_table_insert(table, g_strdup("id"), g_strndup(id.data(), id.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

base::Result<std::optional<std::string>> LoadSecret(std::string_view id) {
  auto s = open();
  if (!s) return base::Fail(s.error());
  Attributes attrs(id);
  GError* err = nullptr;
  // Locked items are found too, and unlocked where the keyring can: a
  // locked keyring is one that doesn't answer now, not one without the key.
  GList* items = secret_service_search_sync(
      s->get(), &kSchema, attrs.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  if (err) return base::Fail(noKeyring("search the keyring", err));
  std::optional<std::string> out;
  bool locked = false;
  for (GList* l = items; l && !out; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* text = secret_value_get(v, &n);
      out = std::string(text, n);
      secret_value_unref(v);
    }
  }
  g_list_free_full(items, g_object_unref);
  if (!out && locked) return base::Fail(base::Error(kNoKeyring, "the keyring is locked"));
  return out;
}

base::Status SaveSecret(std::string_view id, std::string_view label, std::string_view secret) {
  auto s = open();
  if (!s) return base::Fail(s.error());
  Attributes attrs(id);
  SecretValue* v = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string name(label);
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(s->get(), &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT, name.c_str(), v,
                                          nullptr, &err);
  secret_value_unref(v);
  if (!ok) return base::Fail(noKeyring("keep a key in the keyring", err));
  return base::Ok();
}

base::Status DeleteSecret(std::string_view id) {
  auto s = open();
  if (!s) return base::Fail(s.error());
  Attributes attrs(id);
  GError* err = nullptr;
  secret_service_clear_sync(s->get(), &kSchema, attrs.table, nullptr, &err);
  if (err) return base::Fail(noKeyring("remove a key from the keyring", err));
  return base::Ok();
}

}  // namespace pel::desktop
