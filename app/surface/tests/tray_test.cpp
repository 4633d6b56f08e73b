// The status icon on a private session bus with a small StatusNotifier
// watcher of the test's own: the indicator registers, its menu items run the
// commands, and its picture follows the call and knock states; where the icon
// theme has the installed icon, the idle state shows that one; without a
// watcher its fallback finds its pictures.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "page_driver.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/app/surface/ayatana_tray.hpp"
#include "qev/app/surface/panel.hpp"
#include "qev/app/surface/tray.hpp"
#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface {
namespace {

using testing::until;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The watcher: records who registered which item.
struct Watcher {
  std::string sender;
  std::string item;  // the object path or bus name the item gave

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      self->sender = sender;
      self->item = item;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer) {
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
};

// An asynchronous call on `bus`, answered while the main loop runs.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* params) {
  struct Out {
    bool done = false;
    GVariant* value = nullptr;
  } out;
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) {
          ADD_FAILURE() << error->message;
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(until([&] { return out.done; }));
  return out.value;
}

std::string item_property(GDBusConnection* bus, const Watcher& w, const char* name) {
  GVariant* reply = call(bus, w.sender, w.item, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return {};
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(inner, nullptr)
                        : "";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The pixels of a PNG the indicator was given, as RGBA.
std::vector<std::uint8_t> png_pixels(const std::string& path) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (p == nullptr) return {};
  std::vector<std::uint8_t> out;
  const int stride = gdk_pixbuf_get_rowstride(p);
  const guchar* data = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < gdk_pixbuf_get_height(p); ++y)
    out.insert(out.end(), data + y * stride, data + y * stride + gdk_pixbuf_get_width(p) * 4);
  g_object_unref(p);
  return out;
}

struct Tray : ::testing::Test {
  void SetUp() override {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr) << (error ? error->message : "no session bus");
    watcher_bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(watcher_bus_, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{Watcher::on_call, Watcher::on_property, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(watcher_bus_, "/StatusNotifierWatcher",
                                                node->interfaces[0], &vtable, &watcher_, nullptr,
                                                nullptr),
              0u);
    g_dbus_node_info_unref(node);
    owned_ = g_bus_own_name_on_connection(watcher_bus_, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);

    auto made = WebkitShell::create();
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(made).value();
    // The icon theme reads only the test's folder, as XDG_DATA_DIRS naming
    // it would: an icon installed on this machine changes nothing.
    gchar* icons = g_dir_make_tmp("qev-icons-XXXXXX", nullptr);
    ASSERT_NE(icons, nullptr);
    icons_ = icons;
    g_free(icons);
    // The theme itself, as the desktop's hicolor package installs it.
    std::filesystem::create_directories(icons_ / "hicolor");
    std::ofstream(icons_ / "hicolor" / "index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
           "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    const gchar* search[] = {icons_.c_str()};
    gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(), search, 1);
    app_.attach_shell(shell_.get());
    app_.managed().manage(state_);
    auto control = std::make_shared<PanelControl>();
    control->show = [this]() -> VoidResult {
      ++panel_shows_;
      return tavro::support::Ok{};
    };
    app_.managed().manage(control);
    app_.events().listen(std::string(forms::kPanelStartCallEvent),
                         [this](const std::string&) { ++start_calls_; });
    module_.register_state(app_);
    auto registry = std::make_shared<ModuleRegistry>();
    registry->modules.push_back(std::shared_ptr<SurfaceModule>(&module_, [](SurfaceModule*) {}));
    app_.managed().manage(registry);
  }
  void TearDown() override {
    if (owned_ != 0) g_bus_unown_name(owned_);
    if (watcher_bus_ != nullptr) g_object_unref(watcher_bus_);
    testing::close_windows(app_, rt_, 2, shell_);
    std::error_code ec;
    if (!icons_.empty()) std::filesystem::remove_all(icons_, ec);
  }
  // Installs the application's icon into the theme's folder, as the package does.
  void install_icon() {
    const auto apps = icons_ / "hicolor" / "scalable" / "apps";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / (std::string(tray::kInstalledIcon) + ".svg"))
        << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>)";
    gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
  }
  void publish(const std::function<void(state::AppSnapshot&)>& change) {
    app_.events().emit_snapshot(state_->update(change));
  }
  std::vector<std::uint8_t> shown_pixels(GDBusConnection* bus) {
    return png_pixels(item_property(bus, watcher_, "IconThemePath") + "/" +
                      item_property(bus, watcher_, "IconName") + ".png");
  }

  Watcher watcher_;
  std::filesystem::path icons_;
  GDBusConnection* watcher_bus_ = nullptr;
  guint owned_ = 0;
  Runtime rt_{2};
  testing::MapEnv env_;
  App app_{rt_, env_};
  std::unique_ptr<WebkitShell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(
      state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{}));
  std::atomic<int> panel_shows_{0};
  std::atomic<int> start_calls_{0};
  tray::TrayModule module_{[](App& a) {
    return make_ayatana_status_icon("qev-test", [&a](bool hosted) {
      if (!hosted) tray::on_unhosted(a);
    });
  }};
};

TEST_F(Tray, RegistersRunsItsMenuAndFollowsCallAndKnock) {
  ASSERT_TRUE(module_.setup(app_));
  ASSERT_TRUE(until([&] { return !watcher_.item.empty(); })) << "the indicator never registered";
  GDBusConnection* bus = watcher_bus_;
  EXPECT_EQ(item_property(bus, watcher_, "Id"), "qev-test");
  EXPECT_EQ(shown_pixels(bus), tray::render_icon(false, tray::TrayTheme::Light, 0, 1.0).rgba)
      << "the idle picture in the desktop's light look";

  // The menu as the host reads it, and a click on two of its entries.
  const std::string menu = item_property(bus, watcher_, "Menu");
  GVariant* layout = call(bus, watcher_.sender, menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  std::vector<std::pair<int, std::string>> items;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    items.emplace_back(id, type != nullptr ? std::string("-") : std::string(label ? label : ""));
  }
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Qev öffnen", "Gespräch starten", "-",
                                              "Einstellungen …", "-", "Qev beenden"}));
  for (int which : {0, 1}) {
    call(bus, watcher_.sender, menu, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", items.at(which).first, "clicked", g_variant_new_int32(0), 0u));
  }
  EXPECT_TRUE(until([&] { return panel_shows_ == 2 && start_calls_ == 1; }))
      << "open and start-call each showed the panel; start-call also told the pages";

  // The icon's own click (the host's secondary activation) opens the panel.
  call(bus, watcher_.sender, watcher_.item, "org.kde.StatusNotifierItem", "SecondaryActivate",
       g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(until([&] { return panel_shows_ == 3; }));

  // A call draws the accent dot; a knock plays the wiggle, which a newer state ends.
  publish([](state::AppSnapshot& s) { s.status.connection = forms::ConnectionKind::Connecting; });
  const auto active = tray::render_icon(true, tray::TrayTheme::Light, 0, 1.0).rgba;
  EXPECT_TRUE(until([&] { return shown_pixels(bus) == active; }));
  publish([](state::AppSnapshot& s) { s.status.connection = forms::ConnectionKind::Offline; });
  const auto idle = tray::render_icon(false, tray::TrayTheme::Light, 0, 1.0).rgba;
  EXPECT_TRUE(until([&] { return shown_pixels(bus) == idle; }));
  publish([](state::AppSnapshot& s) { s.door.incoming = forms::KnockEntry{}; });
  const auto tilted =
      tray::render_icon(true, tray::TrayTheme::Light, 14, tray::knock_keyframes()[1].scale).rgba;
  EXPECT_TRUE(until([&] { return shown_pixels(bus) == tilted; })) << "the knock's second frame";
  publish([](state::AppSnapshot& s) { s.door.incoming.reset(); });
  EXPECT_TRUE(until([&] { return shown_pixels(bus) == idle; }));
  // The animation ended with the newer state: the picture stays idle.
  until([n = 0]() mutable { return ++n > 2000; });
  EXPECT_EQ(shown_pixels(bus), idle);
}

// A packaged install: the idle state names the theme's icon, which the host
// finds in the theme; a call still draws the accent dot.
TEST_F(Tray, TheIdleStateShowsTheInstalledIconWhereTheThemeHasIt) {
  install_icon();
  ASSERT_TRUE(module_.setup(app_));
  ASSERT_TRUE(until([&] { return !watcher_.item.empty(); })) << "the indicator never registered";
  GDBusConnection* bus = watcher_bus_;
  EXPECT_EQ(item_property(bus, watcher_, "IconName"), tray::kInstalledIcon);
  publish([](state::AppSnapshot& s) { s.status.connection = forms::ConnectionKind::Connecting; });
  const auto active = tray::render_icon(true, tray::TrayTheme::Light, 0, 1.0).rgba;
  EXPECT_TRUE(until([&] { return shown_pixels(bus) == active; }));
  publish([](state::AppSnapshot& s) { s.status.connection = forms::ConnectionKind::Offline; });
  EXPECT_TRUE(
      until([&] { return item_property(bus, watcher_, "IconName") == tray::kInstalledIcon; }));
}

// Where no watcher runs, the indicator turns to its fallback, which looks for
// its picture folder among the icon theme's folders and reads past their list
// when the folder is not in it (a crash where the memory after it happens to
// be clear): the folder is in the list before the fallback looks, also after
// the picture changes.
TEST_F(Tray, WithoutAWatcherTheFallbackFindsItsPictureFolder) {
  g_bus_unown_name(owned_);
  owned_ = 0;
  // The fallback's icon shows GTK's missing picture until it has its own, as
  // every desktop theme has it.
  const auto apps = icons_ / "hicolor" / "scalable" / "apps";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "image-missing.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>)";
  gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
  ASSERT_TRUE(module_.setup(app_));
  EXPECT_TRUE(
      until([&] { return state_->snapshot().shell.tray_backend == forms::TrayBackend::None; }));
  const auto folder =
      std::filesystem::path(g_get_user_runtime_dir()) / ("qev-tray-" + std::to_string(::getpid()));
  const auto listed = [&] {
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
    bool found = false;
    for (gint i = 0; i < n; ++i) found = found || folder == path[i];
    g_strfreev(path);
    return found;
  };
  EXPECT_TRUE(listed());
  publish([](state::AppSnapshot& s) { s.status.connection = forms::ConnectionKind::Connecting; });
  const auto until_later = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  until([&] { return std::chrono::steady_clock::now() > until_later; });
  EXPECT_TRUE(listed());
  EXPECT_TRUE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace qev::app::surface
