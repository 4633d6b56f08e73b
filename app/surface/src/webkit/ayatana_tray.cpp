#include "qev/app/surface/ayatana_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

#include "qev/app/surface/session_bus.hpp"

namespace qev::app::surface {

namespace {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Ok;

class AyatanaStatusIcon final : public tray::StatusIcon {
 public:
  AyatanaStatusIcon(std::string id, std::function<void(bool)> on_hosted)
      : id_(std::move(id)), on_hosted_(std::move(on_hosted)) {}
  ~AyatanaStatusIcon() override {
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  VoidResult create(const tray::IconImage& icon, std::string_view tooltip,
                    std::function<void(std::string)> on_menu) override {
    on_menu_ = std::move(on_menu);
    // Without a session bus the indicator library crashes in its own main-loop
    // callback; it would also start a bus of its own through dbus-launch.
    if (!session_bus_present()) return err(std::string("no session bus"));
    folder_ = fs::path(g_get_user_runtime_dir()) / ("qev-tray-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return err("the icon folder could not be made: " + ec.message());
    fs::permissions(folder_, fs::perms::owner_all, ec);
    // The indicator's fallback looks for the folder among the icon theme's
    // folders and reads past their list when it is not there: it is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder_.c_str());
    auto name = name_of(icon);
    if (!name) return err(name.error());
    indicator_ = app_indicator_new_with_path(
        id_.c_str(), name.value().c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS, folder_.c_str());
    if (indicator_ == nullptr) return err(std::string("the status icon could not be made"));
    app_indicator_set_title(indicator_, std::string(tooltip).c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open_item = nullptr;
    for (const auto& entry : tray::kMenu) {
      GtkWidget* item = entry.id.empty()
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
      if (entry.id == "qev-open") open_item = item;
      if (!entry.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "qev-id", g_strdup(std::string(entry.id).c_str()),
                               g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection), this);
    // The protocol's own click on the icon (a host's secondary activation,
    // often the middle button) opens the panel: the indicator sends it only
    // to an item of its menu.
    if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator_, open_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok{};
  }

  VoidResult set_image(const tray::IconImage& icon) override {
    if (indicator_ == nullptr) return err(std::string("no status icon"));
    auto name = name_of(icon);
    if (!name) return err(name.error());
    // A new name each time: hosts cache pictures by name.
    app_indicator_set_icon_full(indicator_, name.value().c_str(), "Qev");
    return Ok{};
  }

  std::optional<bool> desktop_light() const override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::nullopt;
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark == FALSE;
  }

 private:
  // The theme's icon where the theme has it (an installed package); else the
  // drawn picture, as when the program runs from its build folder.
  tavro::support::Result<std::string, std::string> name_of(const tray::IconImage& icon) {
    if (!icon.installed.empty()) {
      std::string installed(icon.installed);
      if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), installed.c_str()) != FALSE)
        return installed;
    }
    return write(icon);
  }
  // Writes the picture as "<name>.png" and drops the one before the last.
  tavro::support::Result<std::string, std::string> write(const tray::IconImage& icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    if (pixbuf == nullptr) return err(std::string("the icon picture could not be made"));
    const std::string name = "qev-status-" + std::to_string(++written_);
    const std::string path = (folder_ / (name + ".png")).string();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error != nullptr ? error->message : "unknown";
      if (error != nullptr) g_error_free(error);
      return err("the icon picture could not be written: " + text);
    }
    if (written_ > 2) {
      std::error_code ec;
      fs::remove(folder_ / ("qev-status-" + std::to_string(written_ - 2) + ".png"), ec);
    }
    return name;
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AyatanaStatusIcon*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qev-id"));
    if (id != nullptr && self->on_menu_) self->on_menu_(id);
  }
  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AyatanaStatusIcon*>(data);
    if (self->on_hosted_) self->on_hosted_(connected != FALSE);
  }

  std::string id_;
  std::function<void(bool)> on_hosted_;
  std::function<void(std::string)> on_menu_;
  AppIndicator* indicator_ = nullptr;
  fs::path folder_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::shared_ptr<tray::StatusIcon> make_ayatana_status_icon(
    std::string id, std::function<void(bool hosted)> on_hosted) {
  return std::make_shared<AyatanaStatusIcon>(std::move(id), std::move(on_hosted));
}

}  // namespace qev::app::surface
