#include <libsecret/secret.h>

#include <memory>

#include "app/native/keyring/secret_store.h"
#include "app/native/keyring/store_lock.h"

namespace qv::native {

std::mutex& secret_store_lock() {
  static std::mutex lock;
  return lock;
}

std::string StoreError::display() const { return message + " (" + std::to_string(status) + ")"; }

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.halvoran.cloud.macos.GenericPassword";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct GObjectUnref {
  void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { if (t) g_hash_table_unref(t); }
};

StoreError error_from(GError* error, int status = kStatusFailed) {
  StoreError e{error && error->message ? error->message : "Secret Service failure", status};
  if (error) g_error_free(error);
  return e;
}

std::unique_ptr<GHashTable, HashUnref> attributes(const ItemName& item) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(t);
}

// One operation's Secret Service, opened on the session bus as it stands
// now. GLib shares one session-bus connection per process and makes a new one
// only once nothing refers to the old; libsecret's proxies let go of theirs in
// callbacks on the main context they were made in, which nothing of ours
// runs. So each operation makes its proxies in a main context of its own and
// runs what is left in it at the end: nothing then holds the connection, and
// when the bus went away (a desktop session restarted under the application)
// the next operation reaches the bus that is there now.
class OpenService {
 public:
  OpenService() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  OpenService(const OpenService&) = delete;
  OpenService& operator=(const OpenService&) = delete;
  ~OpenService() {
    service_.reset();
    // What is pending is a handful of release callbacks; the bound only keeps
    // a source that re-arms itself from holding the operation forever.
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::optional<StoreError> open() {
    GError* error = nullptr;
    auto* service = static_cast<SecretService*>(
        g_initable_new(SECRET_TYPE_SERVICE, nullptr, &error, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr));
    if (!service) return error_from(error, kStatusUnavailable);
    service_.reset(service);
    return std::nullopt;
  }
  SecretService* get() const { return service_.get(); }

 private:
  GMainContext* context_;
  GPtr<SecretService> service_;
};

// The items of `item`, or an error. The caller frees the list.
std::variant<GList*, StoreError> search(SecretService* service, const ItemName& item) {
  GError* error = nullptr;
  auto attrs = attributes(item);
  GList* items = secret_service_search_sync(service, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return error_from(error);
  return items;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

class SecretServiceStore : public SecretStore {
 public:
  ReadResult read(const ItemName& item) override {
    std::lock_guard lock(secret_store_lock());
    OpenService service;
    if (auto e = service.open()) return *e;
    auto found = search(service.get(), item);
    if (auto* e = std::get_if<StoreError>(&found)) return *e;
    GList* items = std::get<GList*>(found);
    if (!items) return std::optional<std::string>();
    auto* first = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(first)) {
      free_items(items);
      return StoreError{"the Secret Service collection is locked", kStatusLocked};
    }
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(first, nullptr, &error)) {
      free_items(items);
      return error_from(error);
    }
    SecretValue* value = secret_item_get_secret(first);
    free_items(items);
    if (!value) return StoreError{"the Secret Service returned no secret", kStatusFailed};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  }

  WriteResult write(const ItemName& item, std::string_view bytes) override {
    std::lock_guard lock(secret_store_lock());
    OpenService service;
    if (auto e = service.open()) return *e;
    // Look before writing: storing into a locked collection would prompt.
    GError* error = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) return error_from(error);
    if (!collection) return StoreError{"the Secret Service has no default collection", kStatusFailed};
    if (secret_collection_get_locked(collection.get())) {
      return StoreError{"the Secret Service collection is locked", kStatusLocked};
    }
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    auto attrs = attributes(item);
    const std::string label = item.service + " " + item.account;
    const gboolean ok = secret_service_store_sync(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok) return error_from(error);
    return std::nullopt;
  }

  WriteResult remove(const ItemName& item) override {
    std::lock_guard lock(secret_store_lock());
    OpenService service;
    if (auto e = service.open()) return *e;
    auto found = search(service.get(), item);
    if (auto* e = std::get_if<StoreError>(&found)) return *e;
    GList* items = std::get<GList*>(found);
    WriteResult result;
    for (GList* l = items; l; l = l->next) {
      auto* it = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(it)) {
        result = StoreError{"the Secret Service collection is locked", kStatusLocked};
        break;
      }
      GError* error = nullptr;
      if (!secret_item_delete_sync(it, nullptr, &error)) {
        result = error_from(error);
        break;
      }
    }
    free_items(items);
    return result;
  }
};

}  // namespace

SecretStore& secret_service_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace qv::native
