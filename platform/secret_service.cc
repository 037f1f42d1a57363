#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lanternwick::platform {
namespace {

constexpr char kLockedError[] = "org.freedesktop.Secret.Error.IsLocked";
constexpr char kNoSuchObjectError[] = "org.freedesktop.Secret.Error.NoSuchObject";

// Items are matched on these two attributes only: the schema's name is not part of a search, so
// an item that another program wrote with the same attributes is the same item.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "ai.kestrelmoor.orvane-lanternwick.Item",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Every call of the process, one at a time: the session bus connection below is shared.
std::mutex& call_mutex() {
  static std::mutex mutex;
  return mutex;
}

template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

struct ErrorRef {
  GError* ptr = nullptr;
  ~ErrorRef() {
    if (ptr) g_error_free(ptr);
  }
  GError** out() { return &ptr; }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ValueRef {
  SecretValue* ptr = nullptr;
  ~ValueRef() {
    if (ptr) secret_value_unref(ptr);
  }
};

struct AttributesRef {
  GHashTable* table = nullptr;
  AttributesRef(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~AttributesRef() { g_hash_table_unref(table); }
};

// Cancels the call's cancellable when the deadline passes before the call ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds after) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, after] {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, after, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ended_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread watcher_;
};

bool is_remote_error(const GError* error, const char* name) {
  if (!error || !g_dbus_error_is_remote_error(error)) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = remote && g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

// A failure of a call on an item: locked items are refused, everything else (the deadline's
// cancellation included) is a failure.
SecretOutcome item_failure(const GError* error) {
  return is_remote_error(error, kLockedError) ? SecretOutcome::refused : SecretOutcome::failed;
}

// The process's session bus connection, kept open for the life of the process. A bus that goes
// away must not end the process (the connection's default), only fail the calls.
SecretOutcome session_bus(GCancellable* cancellable) {
  static GDBusConnection* bus = nullptr;
  if (bus && !g_dbus_connection_is_closed(bus)) return SecretOutcome::done;
  if (bus) g_object_unref(bus);
  ErrorRef error;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error.out());
  if (!bus) return g_cancellable_is_cancelled(cancellable) ? SecretOutcome::failed : SecretOutcome::unavailable;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return SecretOutcome::done;
}

// A fresh proxy of the service for one call, so no property read below is stale.
SecretOutcome open_service(GCancellable* cancellable, GObjectRef<SecretService>& out) {
  if (SecretOutcome bus = session_bus(cancellable); bus != SecretOutcome::done) return bus;
  ErrorRef error;
  out.ptr = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                                     error.out());
  if (out) return SecretOutcome::done;
  return g_cancellable_is_cancelled(cancellable) ? SecretOutcome::failed : SecretOutcome::unavailable;
}

// Every item with the attributes, locked ones included.
SecretOutcome search(SecretService* service, std::string_view service_name, std::string_view account,
                     GCancellable* cancellable, ItemList& found) {
  AttributesRef attributes(service_name, account);
  ErrorRef error;
  found.list = secret_service_search_sync(service, item_schema(), attributes.table, SECRET_SEARCH_ALL, cancellable,
                                          error.out());
  return error.ptr ? SecretOutcome::failed : SecretOutcome::done;
}

// The item first in the list that is unlocked, else the first.
SecretItem* preferred_item(GList* items) {
  for (GList* l = items; l; l = l->next) {
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
  }
  return SECRET_ITEM(items->data);
}

ValueRef secret_value(std::string_view data) {
  return ValueRef{secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream")};
}

// One call: the process-wide call lock, the deadline, a fresh service and the items found.
class Session {
 public:
  explicit Session(std::chrono::milliseconds deadline) : lock_(call_mutex()), deadline_(deadline) {}
  GCancellable* cancellable() const { return deadline_.cancellable(); }
  SecretService* service() const { return service_.get(); }
  GList* items() const { return items_.list; }

  // Opens the service and finds every item with the attributes; done when both worked.
  SecretOutcome find(std::string_view service_name, std::string_view account) {
    if (SecretOutcome opened = open_service(cancellable(), service_); opened != SecretOutcome::done) return opened;
    return search(service(), service_name, account, cancellable(), items_);
  }

 private:
  std::lock_guard<std::mutex> lock_;
  Deadline deadline_;
  GObjectRef<SecretService> service_;
  ItemList items_;
};

// The item's secret, once its collection is open to us.
SecretRead load_secret(SecretItem* item, GCancellable* cancellable) {
  ErrorRef error;
  if (!secret_item_load_secret_sync(item, cancellable, error.out())) return {item_failure(error.ptr), {}};
  ValueRef value{secret_item_get_secret(item)};
  if (!value.ptr) return {SecretOutcome::failed, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.ptr, &length);
  return {SecretOutcome::done, std::string(bytes, length)};
}

// Older first: the creation time, then the object path, shorter (a smaller number) first.
bool older_item(SecretItem* a, SecretItem* b) {
  const guint64 ca = secret_item_get_created(a), cb = secret_item_get_created(b);
  if (ca != cb) return ca < cb;
  const std::string_view pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
  const std::string_view pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
  if (pa.size() != pb.size()) return pa.size() < pb.size();
  return pa < pb;
}

}  // namespace

SecretRead secret_read(std::string_view service_name, std::string_view account, std::chrono::milliseconds deadline) {
  Session session(deadline);
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return {found, {}};
  if (!session.items()) return {SecretOutcome::absent, {}};
  SecretItem* item = preferred_item(session.items());
  if (secret_item_get_locked(item)) return {SecretOutcome::refused, {}};
  return load_secret(item, session.cancellable());
}

SecretRead secret_read_oldest(std::string_view service_name, std::string_view account,
                              std::chrono::milliseconds deadline) {
  Session session(deadline);
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return {found, {}};
  if (!session.items()) return {SecretOutcome::absent, {}};
  SecretItem* oldest = SECRET_ITEM(session.items()->data);
  for (GList* l = session.items()->next; l; l = l->next) {
    if (older_item(SECRET_ITEM(l->data), oldest)) oldest = SECRET_ITEM(l->data);
  }
  if (secret_item_get_locked(oldest)) return {SecretOutcome::refused, {}};
  return load_secret(oldest, session.cancellable());
}

SecretOutcome secret_add(std::string_view service_name, std::string_view account, std::string_view label,
                         std::string_view data, std::chrono::milliseconds after) {
  Session session(after);
  GCancellable* cancellable = session.cancellable();
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return found;
  if (session.items()) return SecretOutcome::exists;
  ErrorRef error;
  GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
      session.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error.out()));
  if (!collection) return SecretOutcome::failed;
  if (secret_collection_get_locked(collection.get())) return SecretOutcome::refused;
  AttributesRef attributes(service_name, account);
  ValueRef value = secret_value(data);
  const std::string label_text(label);
  GObjectRef<SecretItem> created(secret_item_create_sync(collection.get(), item_schema(), attributes.table,
                                                         label_text.c_str(), value.ptr, SECRET_ITEM_CREATE_NONE,
                                                         cancellable, error.out()));
  if (!created) return item_failure(error.ptr);
  return SecretOutcome::done;
}

SecretOutcome secret_update(std::string_view service_name, std::string_view account, std::string_view data,
                            std::chrono::milliseconds after) {
  Session session(after);
  GCancellable* cancellable = session.cancellable();
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return found;
  if (!session.items()) return SecretOutcome::absent;
  for (GList* l = session.items(); l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return SecretOutcome::refused;
  }
  ValueRef value = secret_value(data);
  for (GList* l = session.items(); l; l = l->next) {
    ErrorRef error;
    if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value.ptr, cancellable, error.out())) {
      return item_failure(error.ptr);
    }
  }
  return SecretOutcome::done;
}

SecretOutcome secret_delete(std::string_view service_name, std::string_view account,
                            std::chrono::milliseconds deadline) {
  Session session(deadline);
  GCancellable* cancellable = session.cancellable();
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return found;
  if (!session.items()) return SecretOutcome::absent;
  for (GList* l = session.items(); l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) return SecretOutcome::refused;
    ErrorRef error;
    // An item that another caller deleted meanwhile is as good as deleted.
    if (!secret_item_delete_sync(item, cancellable, error.out()) && !is_remote_error(error.ptr, kNoSuchObjectError)) {
      return item_failure(error.ptr);
    }
  }
  return SecretOutcome::done;
}

SecretItemFacts secret_find(std::string_view service_name, std::string_view account, std::chrono::milliseconds after) {
  Session session(after);
  if (SecretOutcome found = session.find(service_name, account); found != SecretOutcome::done) return {found};
  if (!session.items()) return {SecretOutcome::absent};
  SecretItem* item = preferred_item(session.items());
  if (secret_item_get_locked(item)) return {SecretOutcome::refused};
  return {SecretOutcome::done, static_cast<int64_t>(secret_item_get_created(item)),
          static_cast<int64_t>(secret_item_get_modified(item))};
}

}  // namespace lanternwick::platform
