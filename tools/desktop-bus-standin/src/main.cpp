// desktop-bus-standin: the desktop's services on a session bus, for tests.
//
//   desktop-bus-standin [--file-manager] [--status-notifier-host]
//
// With --file-manager it owns org.freedesktop.FileManager1 and reports each
// ShowItems call as "show URI" (one line per item). With
// --status-notifier-host it owns org.kde.StatusNotifierWatcher with a host
// registered, reports each item that registers as "registered SERVICE PATH",
// and takes commands on standard input, each answered with "ok" or
// "error TEXT":
//   activate X Y   the item's Activate (a primary click on the icon)
//   menu           the labels of the item's menu: "menu LABEL|LABEL|..."
//   click LABEL    the menu entry labelled LABEL ("_" for a space) clicked
//   quit
// It prints "ready" once its names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Everything runs on one GLib main loop: the D-Bus handlers take calls from the application under
// test, and on_input passes typed commands to run, which calls back into that application.
// on_watcher stores the address of the last registered item in item_service and item_path, and
// call_item sends its requests there, so activate, menu and click fail until an item has
// registered. Menu commands first ask the item for its menu's path, then fetch the layout from
// that path. The handlers and the commands share the main thread, so this state needs no lock.
GDBusConnection* bus = nullptr;
std::string item_service, item_path;

// The flush in std::endl matters: a parent reading through a pipe would otherwise not see the line
// until the buffer filled.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

constexpr char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
    "direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
    "direction='in'/></method>"
    "</interface></node>";

constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

void on_file_manager(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    // "as" yields an iterator that must be freed here, while "&s" only borrows the text from
    // params.
    g_variant_get(params, "(as&s)", &uris, &startup);
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) say(std::string("show ") + uri);
    g_variant_iter_free(uris);
  }
  // ShowFolders gets this empty reply too, but prints nothing. Without a reply the caller would
  // wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_watcher(GDBusConnection* connection, const char* sender, const char*, const char*,
                const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* given = nullptr;
    // For example, ":1.42" registering "/Tray" is stored as ":1.42" and "/Tray", while registering
    // "org.example.Item" is stored as that name and "/StatusNotifierItem". A later registration
    // replaces the earlier one.
    g_variant_get(params, "(&s)", &given);
    // A path registers the sender's object; a name, that name's /StatusNotifierItem.
    item_service = given[0] == '/' ? sender : given;
    item_path = given[0] == '/' ? given : "/StatusNotifierItem";
    say("registered " + item_service + " " + item_path);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item_service + item_path).c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*,
                           const char* name, GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems: an empty array before a registration, else one
  // string with service and path joined, the same form the signal carries.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!item_service.empty()) g_variant_builder_add(&items, "s", (item_service + item_path).c_str());
  return g_variant_builder_end(&items);
}

// A call to the registered item; the reply, or null with `error` set.
GVariant* call_item(const char* interface, const char* method, GVariant* args, std::string& error,
                    const std::string& path = item_path) {
  if (item_service.empty()) {
    error = "no item registered";
    // args arrives as a floating reference that the D-Bus call would have consumed. As no call is
    // made on this path, it is sunk and released here.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* e = nullptr;
  // This blocks the main loop for up to 5000 ms, so calls arriving meanwhile are handled only
  // after the command has finished.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item_service.c_str(), path.c_str(), interface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    error = e ? e->message : "no reply";
    if (e) g_error_free(e);
  }
  return reply;
}

// The menu's object path, from the item's Menu property.
std::string menu_path(std::string& error) {
  GVariant* reply = call_item("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), error);
  if (!reply) return {};
  GVariant* value = nullptr;
  // Properties.Get wraps its result in a variant; unpacking it gives a new reference, released
  // below once the path has been copied.
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  // A Menu property of another type than object path ends here as well, so an empty result comes
  // with error set.
  if (path.empty()) error = "no menu";
  return path;
}

// The id is the menu's own number for the entry, which the click event has to send back.
struct Entry {
  int id;
  std::string label;
};

// On failure the list is empty and error is set; a menu without labelled entries also gives an
// empty list but leaves error empty, so callers test error and not the list.
std::vector<Entry> menu_entries(std::string& error) {
  std::vector<Entry> out;
  const std::string path = menu_path(error);
  if (path.empty()) return out;
  const char* wanted[] = {"label", nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the name list limits the
  // returned properties to the label.
  GVariant* reply = call_item("com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, wanted), error, path);
  if (!reply) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Only the root's direct children are read, so entries of submenus are not listed. Each child is
  // boxed in a variant and has to be unwrapped first.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // Entries that send no label, as separators may, are skipped. The label is borrowed from
    // props, so it is copied into the Entry before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Returns the closing "ok" or "error" line; a result such as the menu's labels is printed before
// it.
std::string run(const std::string& line) {
  std::string error;
  int x = 0, y = 0;
  // Both numbers must parse: "activate 5" yields 1 and falls through to the unknown command
  // answer.
  if (std::sscanf(line.c_str(), "activate %d %d", &x, &y) == 2) {
    GVariant* reply =
        call_item("org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y), error);
    if (!reply) return "error " + error;
    g_variant_unref(reply);
    return "ok";
  }
  if (line == "menu") {
    const auto entries = menu_entries(error);
    if (!error.empty()) return "error " + error;
    std::string labels;
    for (const auto& e : entries) labels += (labels.empty() ? "" : "|") + e.label;
    say("menu " + labels);
    return "ok";
  }
  if (line.rfind("click ", 0) == 0) {
    // "click Show_window" looks for the label "Show window". The match is exact, and the first of
    // several equal labels is clicked.
    std::string wanted = line.substr(6);
    for (char& c : wanted)
      if (c == '_') c = ' ';
    // The layout is fetched anew for each click, so the id belongs to the menu as it is now.
    const auto entries = menu_entries(error);
    if (!error.empty()) return "error " + error;
    for (const auto& e : entries) {
      if (e.label != wanted) continue;
      GVariant* reply =
          call_item("com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), error,
                    menu_path(error));
      if (!reply) return "error " + error;
      g_variant_unref(reply);
      return "ok";
    }
    return "error no entry " + wanted;
  }
  if (line == "quit") std::exit(0);
  return "error unknown command";
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  // End of input or a read error ends the process, so it does not outlive the program that drives
  // it.
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    std::exit(0);  // the test has gone
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  say(run(line));
  // TRUE keeps the watch installed for the next line.
  return TRUE;
}

bool own(const char* name) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    std::fprintf(stderr, "%s: %s\n", name, e ? e->message : "no reply");
    if (e) g_error_free(e);
    return false;
  }
  guint answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1 means this connection became the primary owner. If another process holds the name, the bus
  // answers 3 and the result is false.
  return answer == 1;
}

bool serve(const char* xml, const char* path, const GDBusInterfaceVTable& vtable) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) return false;
  // Only the first interface in the XML is registered. The registration keeps its own reference to
  // it, so the node can be released right after.
  const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable,
                                                     nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  return id != 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool file_manager = false, host = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file-manager") == 0) file_manager = true;
    if (std::strcmp(argv[i], "--status-notifier-host") == 0) host = true;
  }
  GError* e = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", e ? e->message : "");
    return 1;
  }
  static const GDBusInterfaceVTable file_manager_vtable{on_file_manager, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable watcher_vtable{on_watcher, watcher_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // already finds the object behind it.
  if (file_manager &&
      (!serve(kFileManagerXml, "/org/freedesktop/FileManager1", file_manager_vtable) ||
       !own("org.freedesktop.FileManager1")))
    return 1;
  if (host && (!serve(kWatcherXml, "/StatusNotifierWatcher", watcher_vtable) ||
               !own("org.kde.StatusNotifierWatcher")))
    return 1;
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  say("ready");
  // Nothing quits this loop; the process ends through std::exit in run or on_input.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
