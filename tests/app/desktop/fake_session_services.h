// Stand-ins for the desktop's own services on the test's private session bus: a tray host's
// StatusNotifierWatcher (it records which item registered) and a notification server (it records
// each notification's title and body, and says whether it reads bodies as markup). They answer on
// a connection and a GLib loop of their own, in a thread of their own, so the application's side
// may call them synchronously from its main thread. Also: the few calls a tray host makes on an
// item and its dbusmenu.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lanternwick::testing {

struct TrayItemAddress {
  std::string bus_name;
  std::string path;
};

struct ShownNotice {
  std::string title;
  std::string body;
  friend bool operator==(const ShownNotice&, const ShownNotice&) = default;
  friend void PrintTo(const ShownNotice& notice, std::ostream* out) { *out << notice.title << " | " << notice.body; }
};

class FakeSessionServices {
 public:
  FakeSessionServices() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }

  ~FakeSessionServices() {
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // False when the names could not be taken on the bus.
  bool ready() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  void set_body_markup(bool markup) {
    std::lock_guard lock(mutex_);
    body_markup_ = markup;
  }

  std::optional<TrayItemAddress> wait_for_item(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return item_.has_value(); });
    return item_;
  }

  std::vector<ShownNotice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Waits until `count` notifications arrived, turning the calling thread's default GLib context
  // meanwhile so the application's posted work runs.
  std::vector<ShownNotice> wait_for_notices(size_t count) {
    while (notices().size() < count) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return notices();
  }

 private:
  static constexpr char kIntrospection[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSessionServices*>(data);
    const std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names its object path (the sender is its bus name) or its bus name.
      TrayItemAddress item = service[0] == '/' ? TrayItemAddress{sender, service}
                                               : TrayItemAddress{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mutex_);
        self->item_ = std::move(item);
      }
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "RegisterStatusNotifierHost" || name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      std::lock_guard lock(self->mutex_);
      if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar* title = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &title);
      g_variant_get_child(parameters, 4, "&s", &body);
      uint32_t id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->notices_.push_back({title, body});
        id = static_cast<uint32_t>(self->notices_.size());
      }
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<FakeSessionServices*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    if (self->item_) g_variant_builder_add(&items, "s", (self->item_->bus_name + self->item_->path).c_str());
    return g_variant_builder_end(&items);
  }

  bool own(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    uint32_t result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner
  }

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bool owned = false;
    GDBusConnection* connection = nullptr;
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    if (connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      const guint watcher = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
      const guint notifications = g_dbus_connection_register_object(
          connection, "/org/freedesktop/Notifications", node->interfaces[1], &vtable, this, nullptr, nullptr);
      owned = watcher != 0 && notifications != 0 && own(connection, "org.kde.StatusNotifierWatcher") &&
              own(connection, "org.freedesktop.Notifications");
      g_dbus_node_info_unref(node);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      owned_ = owned;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  bool body_markup_ = true;
  std::optional<TrayItemAddress> item_;
  std::vector<ShownNotice> notices_;
};

// A tray host's side of an item's menu: its dbusmenu layout (top-level labels and ids) and the
// "clicked" event on one entry. Calls go out on the process's own session-bus connection.
class TrayHost {
 public:
  explicit TrayHost(TrayItemAddress item) : item_(std::move(item)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~TrayHost() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // The menu's object path, from the item's "Menu" property.
  std::optional<std::string> menu_path() { return text_property("Menu"); }

  // A text or object-path property of the item ("IconName", "IconThemePath", …).
  std::optional<std::string> text_property(const char* name) {
    GVariant* reply = call(item_.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  // The top-level entries: (label, id).
  std::vector<std::pair<std::string, int32_t>> entries(const std::string& menu) {
    std::vector<std::pair<std::string, int32_t>> out;
    const gchar* names[] = {"label", nullptr};
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, names),
                           "(u(ia{sv}av))");
    if (reply == nullptr) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      int32_t id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // A separator line carries no label (or an empty one) and is left out.
      if (g_variant_lookup(properties, "label", "&s", &label) && *label != '\0') out.emplace_back(label, id);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  bool click(const std::string& menu, int32_t id) {
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type) {
    if (bus_ == nullptr) return nullptr;
    return g_dbus_connection_call_sync(bus_, item_.bus_name.c_str(), path.c_str(), interface, method, parameters,
                                       reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  }

  TrayItemAddress item_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace lanternwick::testing
