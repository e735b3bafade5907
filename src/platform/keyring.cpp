#include "platform/keyring.hpp"
#include "base/try.hpp"

#include <libsecret/secret.h>

#include "platform/session_bus.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

namespace quorvane_lib::platform::keyring {
namespace {

// One schema for all our items, so a search never picks up another
// program's entries that happen to use the same attribute names.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quorvane.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* h) const noexcept { g_hash_table_unref(h); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A list of objects we own, with their references.
struct ObjectList {
  GList* list = nullptr;
  ObjectList() = default;
  explicit ObjectList(GList* l) : list(l) {}
  ObjectList(ObjectList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ObjectList& operator=(ObjectList&&) = delete;
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
  bool empty() const noexcept { return list == nullptr; }
};

std::string system_message(const GError* e) {
  if (!e) return "the keyring gave no reason";
  if (e->message && *e->message) return e->message;
  return "error code " + std::to_string(e->code);
}

// No session bus to talk to, or no Secret Service on it (not there and not
// startable). Nothing of the program's can be stored or removed then.
bool no_service(const GError* e) {
  if (!e) return false;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED: return true;
      default: return false;
    }
  }
  // The bus socket is missing or nobody listens on it.
  return e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED);
}

// Failures that mean the keyring cannot be used right now, as opposed to a
// fault inside an operation: it is closed, the bus went away, or the call
// ran out of time or was cancelled. Unlike `no_service`, an item may be
// there behind any of these.
bool not_accessible(const GError* e) {
  if (!e) return false;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (e->domain == G_DBUS_ERROR) return e->code == G_DBUS_ERROR_DISCONNECTED;
  return e->domain == G_IO_ERROR;
}

ErrorKind kind_of(const GError* e) {
  if (no_service(e)) return ErrorKind::no_service;
  if (not_accessible(e)) return ErrorKind::not_accessible;
  return ErrorKind::platform_failure;
}

Error from_gerror(const GError* e, bool item_found) {
  ErrorKind kind = kind_of(e);
  // The service was there a moment ago and holds the item: it went away
  // during the operation, which leaves the item behind.
  if (kind == ErrorKind::no_service && item_found) kind = ErrorKind::not_accessible;
  return Error{kind, system_message(e), item_found};
}

Error still_locked() { return Error{ErrorKind::not_accessible, "the keyring that holds this secret is locked", true}; }

std::expected<ServicePtr, Error> connect() {
  // GLib would launch a bus daemon of its own where there is none.
  if (!session_bus_available()) return std::unexpected(Error{ErrorKind::no_service, "there is no session bus", false});
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) {
    const ErrorKind kind = no_service(error.get()) ? ErrorKind::no_service : ErrorKind::not_accessible;
    return std::unexpected(Error{kind, system_message(error.get()), false});
  }
  return ServicePtr(service);
}

AttributesPtr attributes(const Entry& entry) {
  // The table borrows the entry's strings; it never outlives the call.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  return AttributesPtr(table);
}

// Every item of the entry, locked ones included: libsecret's simple look-up
// skips locked items and would make a locked keyring look empty.
std::expected<ObjectList, Error> find(SecretService* service, const Entry& entry) {
  GError* raw = nullptr;
  const AttributesPtr attrs = attributes(entry);
  GList* found = secret_service_search_sync(service, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(from_gerror(error.get(), false));
  }
  return ObjectList(found);
}

// Makes sure every item is unlocked (the keyring may ask the user); fails
// when any of them stays locked. The service is asked about all of them: an
// item proxy's own locked flag is not reliable for items of a collection that
// was locked after the proxy's properties were read, and the service answers
// items that are already open at once, without a prompt.
std::expected<void, Error> unlock(SecretService* service, const ObjectList& items) {
  GList* unlocked_raw = nullptr;
  GError* raw = nullptr;
  secret_service_unlock_sync(service, items.list, nullptr, &unlocked_raw, &raw);
  ErrorPtr error(raw);
  const ObjectList unlocked(unlocked_raw);
  std::set<std::string> opened;
  for (GList* l = unlocked.list; l; l = l->next) {
    if (const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) opened.insert(path);
  }
  for (GList* l = items.list; l; l = l->next) {
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    if (path && opened.contains(path)) continue;
    if (error) return std::unexpected(Error{ErrorKind::not_accessible, system_message(error.get()), true});
    return std::unexpected(still_locked());
  }
  return {};
}

Error default_locked() { return Error{ErrorKind::not_accessible, "the default keyring is locked", false}; }

std::expected<void, Error> unlock_default_collection(SecretService* service) {
  GError* raw = nullptr;
  std::unique_ptr<SecretCollection, ObjectUnref> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!collection) {
    if (error) return std::unexpected(Error{ErrorKind::not_accessible, system_message(error.get()), false});
    return std::unexpected(Error{ErrorKind::not_accessible, "there is no default keyring", false});
  }
  GList* one = g_list_append(nullptr, collection.get());
  GList* unlocked_raw = nullptr;
  raw = nullptr;
  const gint count = secret_service_unlock_sync(service, one, nullptr, &unlocked_raw, &raw);
  g_list_free(one);
  error.reset(raw);
  const ObjectList unlocked(unlocked_raw);
  if (count > 0) return {};
  if (error) return std::unexpected(Error{ErrorKind::not_accessible, system_message(error.get()), false});
  return std::unexpected(default_locked());
}

std::expected<base::SecretString, Error> read_item(const Entry& entry) {
  QV_TRY(service, connect());
  QV_TRY(items, find(service->get(), entry));
  if (items->empty()) return std::unexpected(Error{ErrorKind::no_entry, {}, false});
  QV_TRY_VOID(unlock(service->get(), *items));

  auto* item = SECRET_ITEM(items->list->data);
  GError* raw = nullptr;
  const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
  ErrorPtr error(raw);
  if (!loaded) return std::unexpected(error ? from_gerror(error.get(), true) : still_locked());
  const ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::unexpected(still_locked());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return base::SecretString(std::string_view(bytes ? bytes : "", bytes ? length : 0));
}

std::expected<void, Error> write_item(const Entry& entry, std::string_view text) {
  QV_TRY(service, connect());
  QV_TRY(items, find(service->get(), entry));
  const ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));

  if (!items->empty()) {
    QV_TRY_VOID(unlock(service->get(), *items));
    // Normally one item; should there be duplicates, all of them carry the
    // new value so no read can come back with the old one.
    for (GList* l = items->list; l; l = l->next) {
      GError* raw = nullptr;
      const gboolean done = secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), nullptr, &raw);
      ErrorPtr error(raw);
      if (!done) return std::unexpected(error ? from_gerror(error.get(), true) : still_locked());
    }
    return {};
  }

  const AttributesPtr attrs = attributes(entry);
  const std::string label = "Quorvane: " + entry.account;
  auto store = [&]() -> std::expected<void, ErrorPtr> {
    GError* raw = nullptr;
    if (secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  value.get(), nullptr, &raw))
      return {};
    return std::unexpected(ErrorPtr(raw));
  };
  auto stored = store();
  if (!stored && stored.error() && g_error_matches(stored.error().get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    // The store call does not open a locked collection by itself.
    QV_TRY_VOID(unlock_default_collection(service->get()));
    stored = store();
  }
  if (!stored) {
    if (stored.error()) return std::unexpected(from_gerror(stored.error().get(), false));
    return std::unexpected(default_locked());
  }
  return {};
}

std::expected<void, Error> remove_item(const Entry& entry) {
  QV_TRY(service, connect());
  QV_TRY(items, find(service->get(), entry));
  if (items->empty()) return std::unexpected(Error{ErrorKind::no_entry, {}, false});
  QV_TRY_VOID(unlock(service->get(), *items));
  for (GList* l = items->list; l; l = l->next) {
    GError* raw = nullptr;
    const gboolean done = secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw);
    ErrorPtr error(raw);
    if (!done) return std::unexpected(error ? from_gerror(error.get(), true) : still_locked());
  }
  return {};
}

}  // namespace

Backend secret_service() { return Backend{read_item, write_item, remove_item}; }

}  // namespace quorvane_lib::platform::keyring
