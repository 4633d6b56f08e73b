/*
 * Keeps the shared state of the recordings on disk and starts the tasks that carry them on. One
 * RecordingLibrary is managed per app: installing it subscribes to container changes, publishes
 * whether recordings are available, and spawns one task for each session folder found plus a
 * sweep. Captures report to it through a count and through held ids, which make a retry wait until
 * the session's writer is done. That state sits behind one mutex, the subscription behind another,
 * and stop() ends the waits.
 */
#include "qev/app/recording/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/recording/delivery.hpp"
#include "qev/app/recording/session_folder.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/container.hpp"

namespace qev::app::recording {

namespace fs = std::filesystem;
using tavro::support::err;

// Ports for running without a contact chat: the contacts are unknown (nullopt, which differs from
// an empty list), no file counts as sent, and an offer fails with a text. All three functions are
// set, so callers need not test them.
DeliveryPorts no_delivery() {
  DeliveryPorts p;
  p.contacts = [](surface::App&) -> std::optional<std::vector<DeliveryContact>> {
    return std::nullopt;
  };
  p.file_sent = [](surface::App&, std::string, std::string) -> boost::asio::awaitable<bool> {
    co_return false;
  };
  p.offer_file = [](surface::App&, std::string, std::string) -> boost::asio::awaitable<Offered> {
    co_return err(std::string("Der Kontaktchat ist noch nicht bereit."));
  };
  return p;
}

RecordingLibrary::RecordingLibrary(boost::asio::any_io_executor executor, fs::path root,
                                   LibraryOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      wake_(std::make_shared<async::Waker>(executor)) {}

void RecordingLibrary::capture_started() {
  std::lock_guard lock(mu_);
  ++in_capture_;
  captures_changed_locked();
}

void RecordingLibrary::capture_ended() {
  std::lock_guard lock(mu_);
  // The count is unsigned, so a surplus end at 0 would wrap to a huge number and look like
  // captures that never finish.
  if (in_capture_ > 0) --in_capture_;
  captures_changed_locked();
}

// The caller holds mu_. One pass rings the living bells and drops the expired ones, so the bells
// ring with mu_ held.
void RecordingLibrary::captures_changed_locked() {
  std::erase_if(capture_watchers_, [](const std::weak_ptr<async::WakerBell>& w) {
    const auto bell = w.lock();
    if (bell) bell->notify();
    return !bell;
  });
}

std::size_t RecordingLibrary::in_capture() const {
  std::lock_guard lock(mu_);
  return in_capture_;
}

// Registering does not ring the bell: a new watcher has to read in_capture() itself for the
// present count.
void RecordingLibrary::watch_captures(std::weak_ptr<async::WakerBell> bell) {
  std::lock_guard lock(mu_);
  std::erase_if(capture_watchers_, [](const auto& w) { return w.expired(); });
  capture_watchers_.push_back(std::move(bell));
}

void RecordingLibrary::hold(const std::string& id) {
  std::lock_guard lock(mu_);
  held_.insert(id);
}

// One release ends the hold, however often the id was held before.
void RecordingLibrary::release(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    held_.erase(id);
  }
}

bool RecordingLibrary::held(const std::string& id) const {
  std::lock_guard lock(mu_);
  return held_.contains(id);
}

boost::asio::awaitable<void> RecordingLibrary::until_released(std::string id) {
  // Rare (a retry of a recording still being captured): a short poll will do.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The wait also ends when the library stops, so callers check stopping() before they go on to
  // write.
  while (held(id) && !stopping()) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void RecordingLibrary::watch_container() {
  if (!options_.container) return;
  auto bus = tavro::graph::ChangeBus::open(*options_.container);
  // The callback captures the bell and not the library, so the subscription does not keep the
  // library alive.
  auto sub = bus.subscribe(std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                           std::nullopt, [bell = wake_->bell()] { bell->notify(); });
  std::lock_guard lock(subscription_mu_);
  subscription_ = std::move(sub);
}

// The flag is set before the wake, so a task woken here already sees stopping() as true. The two
// locks are taken one after the other, never nested.
void RecordingLibrary::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(subscription_mu_);
    subscription_.reset();
  }
  wake_->notify();
}

bool RecordingLibrary::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Accepts a readable registration whose version has exactly three numeric parts and is at least
// 0.15.0. "0.15.2-rc+7" is cut to "0.15.2" and passes; "0.9.0" fails, since 9 is compared with 15
// as a number; "1.0" fails for having two parts.
bool gofa_accepts_meetings(const fs::path& container) {
  namespace tg = tavro::graph;
  const tg::AppRegistry registry(tg::Container{container});
  if (!registry.is_installed(tg::SuiteApp::Gofa)) return false;
  const auto registration = registry.read(tg::SuiteApp::Gofa);
  if (!registration) return false;
  std::string_view version = registration->version;
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = version.find('.');
    const auto part = version.substr(0, dot);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Rejects an empty part ("0..1"), a number too large for 64 bits, and trailing characters
    // ("15x"), where parsing stops before the end.
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return false;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return false;
  return parts[0] > 0 || parts[1] >= 15;
}

// A missing or unreadable root gives an empty list. Neither a symlink to a directory nor a
// symlinked manifest counts, because links are not followed. Sorting makes the order independent
// of the file system.
std::vector<fs::path> list_recording_sessions(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    struct stat st {};
    if (::lstat((it->path() / kManifestName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

LibraryOptions system_library_options() {
  LibraryOptions o;
  if (auto c = tavro::graph::container_dir()) o.container = c->path;
  o.gofa_probe = gofa_accepts_meetings;
  o.delivery = contact_chat_delivery();
  return o;
}

bool refresh_recording_available(surface::App& app) {
  const auto lib = app.managed().get<RecordingLibrary>();
  const bool available = lib && lib->container() && lib->options().gofa_probe &&
                         lib->options().gofa_probe(*lib->container());
  if (auto st = app.managed().get<state::AppState>()) {
    // Emits a snapshot only when the value changed, so repeated refreshes stay silent.
    if (st->snapshot().recording_available != available)
      app.events().emit_snapshot(
          st->update([&](state::AppSnapshot& s) { s.recording_available = available; }));
  }
  return available;
}

void spawn_session_task(surface::App& app, fs::path folder) {
  boost::asio::co_spawn(app.runtime().executor(), advance_recording(app, std::move(folder)),
                        boost::asio::detached);
}

// An empty result means the retry was queued, not that it succeeded. The folder name is rebuilt
// from the parsed uuid, so text that is no uuid never becomes part of a path.
tavro::support::Result<void, std::string> retry_session(surface::App& app, std::string_view id) {
  const auto lib = app.managed().get<RecordingLibrary>();
  if (!lib) return err(std::string("Aufnahmen sind nicht verfügbar."));
  const auto uuid = proto::Uuid::parse(id);
  if (!uuid) return err(std::string(kUnknownRecording));
  const std::string name = uuid->to_string();
  fs::path folder = lib->root() / name;
  struct stat st {};
  if (::lstat((folder / kManifestName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return err(std::string(kUnknownRecording));
  // A recording still being written or captured has a writer of its own: the
  // retry runs once that writer is done, never beside it.
  boost::asio::co_spawn(
      app.runtime().executor(),
      [&app, lib, name, folder = std::move(folder)]() -> boost::asio::awaitable<void> {
        co_await lib->until_released(name);
        if (!lib->stopping()) co_await advance_recording(app, folder);
      },
      boost::asio::detached);
  return {};
}

std::shared_ptr<RecordingLibrary> install_recording_library(surface::App& app,
                                                            const fs::path& data_folder,
                                                            LibraryOptions options) {
  auto lib = std::make_shared<RecordingLibrary>(app.runtime().executor(),
                                                recordings_folder(data_folder), std::move(options));
  // A second install gets the library that is already managed and starts no tasks of its own.
  if (!app.managed().manage(lib)) return app.managed().get<RecordingLibrary>();
  app.managed().manage<calls::RecordingCaptures>(lib);  // the exit waits on its count
  app.on_teardown([lib] { lib->stop(); });
  lib->watch_container();
  // Needs the library to be managed already, because the refresh looks it up in the app.
  refresh_recording_available(app);
  for (auto& folder : list_recording_sessions(lib->root())) spawn_session_task(app, folder);
  boost::asio::co_spawn(app.runtime().executor(), sweep_recordings(app), boost::asio::detached);
  return lib;
}

}  // namespace qev::app::recording
