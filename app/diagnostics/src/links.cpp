/*
 * Decides which links and paths may leave the app and hands them to the desktop. External text
 * goes through `check_external_link`, which parses it and rebuilds a normalized http, https or
 * mailto link; the user then confirms that same string before it is opened. Paths skip the link
 * check and end as a selected file or an opened folder. Opening goes through `link_opener`, so an
 * `Opener` registered with the app takes the place of the default. The bound handlers keep a
 * reference to the app, which must outlive them.
 */
#include "qev/app/diagnostics/links.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/transfer_list.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/surface/activation.hpp"
#include "qev/app/surface/session_bus.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::diagnostics {

namespace {

using tavro::support::err;

// Folds ASCII letters alone, whatever the locale, so UTF-8 bytes stay as they are. Null gives an
// empty string, which lets callers pass GLib results straight in.
std::string lower(const char* s) {
  std::string out(s == nullptr ? "" : s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
  });
  return out;
}

// Takes an unsigned char so that UTF-8 bytes of 0x80 and above do not turn negative and count as
// below 0x20.
bool control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string query_and_fragment(GUri* uri) {
  std::string out;
  if (const char* query = g_uri_get_query(uri)) out += std::string("?") + query;
  if (const char* fragment = g_uri_get_fragment(uri)) out += std::string("#") + fragment;
  return out;
}

// Only a subject and a body reach the mail program: other keys (attach,
// attachment and the like) make some of them attach a local file.
std::string mail_query(GUri* uri) {
  const char* query = g_uri_get_query(uri);
  if (query == nullptr) return {};
  std::string kept;
  const std::string_view all(query);
  // For "subject=A&x=1&body=B" the pairs start at 0, 10 and 14. The last one ends at the size, 20,
  // so start becomes 21 and the loop stops. The result is "?subject=A&body=B".
  for (std::size_t start = 0; start <= all.size();) {
    const std::size_t end = std::min(all.find('&', start), all.size());
    const std::string_view pair = all.substr(start, end - start);
    const std::string key(pair.substr(0, pair.find('=')));
    // The key is decoded before the comparison, since a mail program would decode it too:
    // "%61ttach" is seen as "attach" and dropped, "%73ubject" counts as a subject. A key that
    // cannot be decoded is dropped.
    std::unique_ptr<char, decltype(&g_free)> plain(g_uri_unescape_string(key.c_str(), nullptr),
                                                   &g_free);
    const std::string name = lower(plain.get());
    if (plain && (name == "subject" || name == "body")) {
      kept += kept.empty() ? "?" : "&";
      // The pair is copied in its encoded form, so an encoded "&" inside a value cannot split it.
      kept += pair;
    }
    start = end + 1;
  }
  return kept;
}

// A mail link: an address and nothing that could reach the mail program as a
// line of its own. Query and fragment may carry encoded line breaks (a body
// text has them); the address may not.
tavro::support::Result<std::string, std::string> mail_link(std::string_view text, GUri* uri) {
  // Scans the raw text, not the parsed parts: the parser received a C string and stops at a NUL,
  // which this check still sees.
  if (std::any_of(text.begin(), text.end(), [](char c) { return control(c); }))
    return err(std::string(kLinkInvalid));
  const char* path = g_uri_get_path(uri);
  if (g_uri_get_host(uri) != nullptr || path == nullptr || *path == '\0')
    return err(std::string(kLinkRefused));
  std::unique_ptr<char, decltype(&g_free)> address(g_uri_unescape_string(path, nullptr), &g_free);
  if (!address) return err(std::string(kLinkInvalid));
  const std::string_view plain(address.get());
  // Works on the decoded address, so "a%0Ab" is refused like a real line break. The link itself is
  // built from the encoded path.
  if (std::any_of(plain.begin(), plain.end(), [](char c) { return c == ' ' || control(c); }))
    return err(std::string(kLinkRefused));
  std::string link = std::string("mailto:") + path + mail_query(uri);
  if (const char* fragment = g_uri_get_fragment(uri)) link += std::string("#") + fragment;
  return link;
}

// The file selected in the desktop's file manager (its ShowItems call on the
// session bus, which may start the file manager); false where none answers.
constexpr int kShowItemsTimeoutMs = 5000;
// Blocks the calling thread for up to the timeout. An error reply or a timeout comes back as null
// and counts as not shown.
bool show_in_file_manager(const std::filesystem::path& file) {
  if (!surface::session_bus_present()) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  gchar* uri = ec ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    const gchar* items[] = {uri, nullptr};
    // The call consumes the floating GVariant built here, so only the reply needs an unref.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, nullptr);
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

std::shared_ptr<Opener> link_opener(surface::App& app) {
  if (auto o = app.managed().get<Opener>()) return o;
  return std::make_shared<XdgOpener>();
}

}  // namespace

tavro::support::Result<std::string, std::string> check_external_link(std::string_view text) {
  if (text.size() > kLinkLimit) return err(std::string(kLinkTooLong));
  GError* error = nullptr;
  const std::string owned(text);
  // ENCODED leaves the percent escapes in the parts, so they can be joined again without changing
  // their meaning. HAS_PASSWORD splits the user info, so user and password can be tested
  // separately.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(owned.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), &error),
      &g_uri_unref);
  if (error != nullptr) g_error_free(error);
  if (!uri) return err(std::string(kLinkInvalid));
  const std::string scheme =
      lower(g_uri_get_scheme(uri.get()));  // GLib gives it in lower case already
  if (scheme == "mailto") return mail_link(text, uri.get());
  const char* host = g_uri_get_host(uri.get());
  const char* user = g_uri_get_user(uri.get());
  const char* password = g_uri_get_password(uri.get());
  const bool has_user = user != nullptr && *user != '\0';
  const bool has_password = password != nullptr && *password != '\0';
  if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0' || has_user ||
      has_password)
    return err(std::string(kLinkRefused));
  std::string out = scheme + "://";
  const std::string h = lower(host);
  // GLib returns an IPv6 host without its brackets: "::1" has to become "[::1]" again, or a port
  // after it would be ambiguous.
  out += h.find(':') != std::string::npos ? "[" + h + "]" : h;
  const int port = g_uri_get_port(uri.get());
  if (port != -1 && port != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(port);
  const char* path = g_uri_get_path(uri.get());
  out += (path == nullptr || *path == '\0') ? "/" : path;
  return out + query_and_fragment(uri.get());
}

void bind_link_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("open_external", [&app](commands::Call call) {
    auto target = commands::arg<std::string>(call, "target");
    if (!target) return call.reply.fail(target.error());
    auto link = check_external_link(*target);
    if (!link) return call.reply.fail(link.error());
    // The reply is moved into shared ownership because the confirmation callback and the spawned
    // job both need it. From here on `call.reply` is moved-from, so failures must go through
    // `reply`.
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    const std::string normal = link.value();
    surface::activation::ask_confirmation(
        app, std::string(kLinkQuestion) + "\n" + normal, "Öffnen",
        [&app, reply, normal](surface::activation::ConfirmResult answer) {
          if (!answer) return reply->fail(answer.error());
          if (!answer.value()) return reply->ok(nullptr);  // declined: nothing opened
          // The opener waits for its program; not on the dialog's thread.
          app.runtime().spawn([&app, reply, normal] {
            if (!link_opener(app)->open(normal)) return reply->fail(std::string(kLinkNotOpened));
            reply->ok(nullptr);
          });
        });
  });
  dispatch.bind("reveal_path", [&app](commands::Call call) {
    auto path = commands::arg<std::string>(call, "path");
    if (!path) return call.reply.fail(path.error());
    const std::filesystem::path p(*path);
    if (!p.is_absolute()) return call.reply.fail(std::string(kPathNotAbsolute));
    if (media::real_devices_disabled(app.env()))
      return call.reply.fail(std::string(surface::activation::kLockedText));
    // The desktop's opener cannot select an item: its folder is shown.
    const auto folder = p.has_filename() ? p.parent_path() : p;
    if (!link_opener(app)->open(folder.string()))
      return call.reply.fail(std::string(kFileNotShown));
    call.reply.ok(nullptr);
  });
  dispatch.bind("reveal_received", [&app](commands::Call call) {
    auto tid = commands::arg<std::string>(call, "tid");
    if (!tid) return call.reply.fail(tid.error());
    // `tid` is copied into the lambda, as the handler returns while the coroutine may be
    // suspended. The coroutine reads it through the lambda object, which has to live until the
    // coroutine ends.
    calls::run_command(
        app, std::move(call), [&app, tid = *tid]() -> boost::asio::awaitable<calls::Outcome> {
          if (media::real_devices_disabled(app.env()))
            co_return tavro::support::err(std::string(surface::activation::kLockedText));
          auto found = co_await calls::find_transfer(app, tid);
          if (!found) co_return tavro::support::err(found.error());
          // The file itself where the file manager can select it, else its folder.
          if (show_in_file_manager(found.value())) co_return calls::Outcome{};
          const auto folder = std::filesystem::path(found.value()).parent_path();
          if (!link_opener(app)->open(folder.string()))
            co_return tavro::support::err(std::string(kFolderNotOpened));
          co_return calls::Outcome{};
        });
  });
}

}  // namespace qev::app::diagnostics
