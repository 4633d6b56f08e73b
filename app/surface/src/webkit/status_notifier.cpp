#include "qev/app/surface/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "qev/app/surface/session_bus.hpp"

namespace qev::app::surface {

namespace {

using tavro::support::err;
using tavro::support::Ok;

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/StatusNotifierMenu";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// How long a host may take to answer the registration.
constexpr int kRegisterTimeoutMs = 2000;

constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewIcon'/><signal name='NewTitle'/><signal name='NewStatus'>"
    "<arg name='status' type='s'/></signal>"
    "</interface></node>";

// The picture as the protocol carries it: ARGB, 32 bits in network order.
GVariant* pixmap_of(const tray::IconImage& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = std::size_t(icon.width) * icon.height;
  if (icon.rgba.size() >= pixels * 4 && pixels > 0) {
    auto* argb = static_cast<guint8*>(g_malloc(pixels * 4));
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4] = icon.rgba[i * 4 + 3];
      argb[i * 4 + 1] = icon.rgba[i * 4];
      argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
      argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
    }
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
        g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, pixels * 4, TRUE, g_free, argb));
  }
  return g_variant_builder_end(&pixmaps);
}

class StatusNotifierIcon final : public tray::StatusIcon {
 public:
  StatusNotifierIcon(std::string id, std::shared_ptr<tray::StatusIcon> fallback,
                     std::function<void(bool)> on_hosted)
      : id_(std::move(id)), fallback_(std::move(fallback)), on_hosted_(std::move(on_hosted)) {}
  ~StatusNotifierIcon() override { release(); }

  void set_on_activate(std::function<void(int, int)> on_activate) override {
    on_activate_ = std::move(on_activate);
    if (fallback_) fallback_->set_on_activate(on_activate_);
  }

  VoidResult create(const tray::IconImage& icon, std::string_view tooltip,
                    std::function<void(std::string)> on_menu) override {
    on_menu_ = std::move(on_menu);
    title_ = std::string(tooltip);
    icon_ = icon;
    if (session_bus_present()) {
      if (auto shown = register_item(); shown) return Ok{};
      release();
    }
    // No host: the indicator, which waits for one and meanwhile offers the
    // desktop's older tray (its own fallback), or reports none.
    use_fallback_ = true;
    if (!fallback_) return err(std::string("no StatusNotifier host"));
    return fallback_->create(icon, tooltip, on_menu_);
  }

  VoidResult set_image(const tray::IconImage& icon) override {
    if (use_fallback_) return fallback_ ? fallback_->set_image(icon) : err(std::string("no icon"));
    if (bus_ == nullptr) return err(std::string("no status icon"));
    icon_ = icon;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr,
                                  nullptr);
    return Ok{};
  }

  std::optional<bool> desktop_light() const override {
    return fallback_ ? fallback_->desktop_light() : std::nullopt;
  }

 private:
  // Exports the item and its menu and registers them with the host.
  VoidResult register_item() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) return failed(error, "no session bus");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node == nullptr) return failed(error, "the item's interface");
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object_ == 0) return failed(error, "the item could not be exported");
    GVariant* watcher = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, nullptr, &error);
    if (watcher == nullptr) return failed(error, "the bus did not answer");
    gboolean owned_watcher = FALSE;
    g_variant_get(watcher, "(b)", &owned_watcher);
    g_variant_unref(watcher);
    if (owned_watcher == FALSE) return err(std::string("no StatusNotifier watcher"));
    static std::atomic<unsigned> made{0};
    name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, nullptr, &error);
    if (owned == nullptr) return failed(error, "the item's name");
    g_variant_unref(owned);
    // A host that is not running is not started for us.
    GVariant* registered = g_dbus_connection_call_sync(
        bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kRegisterTimeoutMs, nullptr, &error);
    if (registered == nullptr) return failed(error, "no StatusNotifier watcher");
    g_variant_unref(registered);
    GVariant* hosted = g_dbus_connection_call_sync(
        bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, nullptr, &error);
    if (hosted == nullptr) return failed(error, "the watcher did not say whether a host runs");
    GVariant* value = nullptr;
    g_variant_get(hosted, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(hosted);
    if (!host) return err(std::string("no StatusNotifier host"));
    // The host reads the menu once it shows the item.
    make_menu();
    // A watcher that goes away takes the icon with it.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                            on_watcher_gone, this, nullptr);
    return Ok{};
  }

  VoidResult failed(GError* error, const char* what) {
    std::string text = what;
    if (error != nullptr) {
      text += std::string(": ") + error->message;
      g_error_free(error);
    }
    return err(std::move(text));
  }

  void make_menu() {
    menu_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : tray::kMenu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.id.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       std::string(entry.label).c_str());
        g_object_set_data_full(G_OBJECT(item), "qev-id", g_strdup(std::string(entry.id).c_str()),
                               g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item), this);
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_, root);
    g_object_unref(root);
  }

  void release() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = nullptr;
    if (bus_ != nullptr && object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    if (bus_ != nullptr && !name_.empty()) {
      GVariant* released = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kRegisterTimeoutMs, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
    name_.clear();
    if (bus_ != nullptr) g_object_unref(bus_);
    bus_ = nullptr;
  }

  static void on_item(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qev-id"));
    if (id != nullptr && self->on_menu_) self->on_menu_(id);
  }

  static void on_watcher_gone(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    if (self->on_hosted_) self->on_hosted_(false);
  }

  // A click on the icon toggles the panel; the host's secondary click opens it, as the
  // menu's first entry does.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    gint32 x = 0, y = 0;
    if (std::strcmp(method, "Activate") == 0) {
      g_variant_get(params, "(ii)", &x, &y);
      if (self->on_activate_) self->on_activate_(x, y);
    } else if (std::strcmp(method, "SecondaryActivate") == 0) {
      if (self->on_menu_) self->on_menu_("qev-open");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    if (std::strcmp(name, "Category") == 0) return g_variant_new_string("Communications");
    if (std::strcmp(name, "Id") == 0) return g_variant_new_string(self->id_.c_str());
    if (std::strcmp(name, "Title") == 0) return g_variant_new_string(self->title_.c_str());
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string("Active");
    if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "IconName") == 0)
      return g_variant_new_string(std::string(self->icon_.installed).c_str());
    if (std::strcmp(name, "IconPixmap") == 0) return pixmap_of(self->icon_);
    if (std::strcmp(name, "ToolTip") == 0)
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_of(tray::IconImage{0, 0, {}, {}}),
                           self->title_.c_str(), "");
    if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  std::string id_;
  std::shared_ptr<tray::StatusIcon> fallback_;
  std::function<void(bool)> on_hosted_;
  std::function<void(std::string)> on_menu_;
  std::function<void(int, int)> on_activate_;
  std::string title_;
  tray::IconImage icon_;
  bool use_fallback_ = false;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_ = nullptr;
  std::string name_;
};

}  // namespace

std::shared_ptr<tray::StatusIcon> make_status_notifier_icon(
    std::string id, std::shared_ptr<tray::StatusIcon> fallback,
    std::function<void(bool hosted)> on_hosted) {
  return std::make_shared<StatusNotifierIcon>(std::move(id), std::move(fallback),
                                              std::move(on_hosted));
}

}  // namespace qev::app::surface
