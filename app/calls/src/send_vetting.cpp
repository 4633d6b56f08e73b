/*
 * Vets files and folders before they are offered in a call, and routes the answers to transfers.
 * Dropped paths are remembered for a short time in DropAllowlist, and send_files accepts only
 * paths found there; paths from the file dialog enter at send_files_to_call. Preparation runs in a
 * blocking job without the Calls lock, so offer_prepared takes the lock again and compares the
 * call folder before anything reaches the engine.
 */
#include "qev/app/calls/send_vetting.hpp"

#include <algorithm>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/engine_bridge/path_safety.hpp"
#include "qev/log/feedback_bundle.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::calls {

namespace fs = std::filesystem;
using tavro::support::Err;

namespace {

// The components of a dropped path joined by "/": the allowlist's key.
std::string drop_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  // Empty and "." parts vanish and a backslash separates like a slash, so "/home//a/./b.txt" and
  // "/home/a/b.txt" share one key. ".." is kept as an ordinary part, and the disk is not
  // consulted. The bound includes path.size(), where substr still yields a valid empty part.
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    i = end + 1;
  }
  return key;
}

// `ancestor` is `path` or one of its parents (both canonical).
bool is_same_or_ancestor(const fs::path& ancestor, const fs::path& path) {
  // Compares whole components, not characters: "/home/a" is an ancestor of "/home/a/b" but not of
  // "/home/ab".
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p)
    if (p == path.end() || *a != *p) return false;
  return true;
}

std::string_view vetting_text(engine_bridge::PathSafetyError e) {
  switch (e) {
    case engine_bridge::PathSafetyError::Link:
      return "Verknüpfungen (symbolische Links) werden nicht gesendet.";
    case engine_bridge::PathSafetyError::Sensitive:
      return "Dieser Ort enthält Zugangsdaten oder versteckte Dateien und wird nicht gesendet.";
    case engine_bridge::PathSafetyError::Unresolvable:
      break;
  }
  return "Die Datei wurde nicht gefunden.";
}

std::string_view preparation_text(const files::FilesError& e) {
  switch (e.kind) {
    case files::FilesErrorKind::LimitExceeded:
      return "Die Datei oder der Ordner überschreitet die Größenbegrenzung.";
    case files::FilesErrorKind::NotOfferable:
      return "Die Auswahl enthält keine lesbare, nicht leere Datei.";
    default:
      return "Die Dateien konnten nicht gelesen werden.";
  }
}

}  // namespace

Outcome validate_send_paths(const std::vector<std::string>& paths) {
  // Looks at the text only and touches no file. An embedded NUL is refused because system calls
  // would end the path there.
  if (paths.empty() || paths.size() > kSendPathsMax) return Err(std::string(kSendCountText));
  for (const auto& p : paths)
    if (!p.starts_with('/') || p.find('\0') != std::string::npos)
      return Err(std::string(kSendPathText));
  return {};
}

void DropAllowlist::allow(const std::vector<std::string>& paths, MonotonicInstant now) {
  std::lock_guard lock(mu_);
  // Expired entries go first, so they do not take up room under kMaxEntries. An entry expires as
  // soon as its age reaches kFresh.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second >= kFresh; });
  for (const auto& path : paths) {
    auto key = drop_key(path);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      // Dropping the same path again restarts its time and needs no new slot, so this works even
      // when the list is full.
      it->second = now;
      continue;
    }
    // A full list ends the loop: the remaining paths are neither added nor refreshed.
    if (entries_.size() >= kMaxEntries) break;
    entries_.emplace(std::move(key), now);
  }
}

bool DropAllowlist::check(const std::vector<std::string>& paths, MonotonicInstant now) {
  std::lock_guard lock(mu_);
  // The keys are collected first and erased only after every path has passed, so a refused request
  // uses up nothing. A path named twice in one request passes, as both lookups happen before the
  // erasing.
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) {
    keys.push_back(drop_key(path));
    auto it = entries_.find(keys.back());
    if (it == entries_.end() || now - it->second >= kFresh) return false;
  }
  // One drop allows one send; repeating the request needs a new drop.
  for (const auto& key : keys) entries_.erase(key);
  return true;
}

std::size_t DropAllowlist::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<DropAllowlist> file_picks_register(surface::App& app) {
  auto list = std::make_shared<DropAllowlist>();
  app.managed().manage(list);
  return list;
}

void file_picks_on_window_event(surface::App& app, const surface::WindowEvent& event,
                                MonotonicInstant now) {
  if (event.kind != surface::WindowEventKind::FilesDropped) return;
  if (auto list = app.managed().get<DropAllowlist>()) list->allow(event.paths, now);
}

namespace {
class FilePicksModule final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "file_picks"; }
  void register_state(surface::App& app) override {
    // A list that is already managed is kept, together with the drops it remembers.
    if (!app.managed().get<DropAllowlist>()) file_picks_register(app);
  }
  void on_window_event(surface::App& app, const surface::WindowEvent& event) override {
    file_picks_on_window_event(app, event, session::MonotonicClock::now());
  }
};
}  // namespace

std::shared_ptr<surface::SurfaceModule> make_file_picks_module() {
  return std::make_shared<FilePicksModule>();
}

std::optional<fs::path> home_folder(const media::EnvSource& env) {
  // A relative or missing HOME is not used; the answer then comes from password_home.
  if (auto home = env.lookup("HOME"); home && home->starts_with('/')) return fs::path(*home);
  return log::password_home();
}

boost::asio::awaitable<tavro::support::Result<std::vector<engine::files_cmd::Offer>, std::string>>
prepare_files_to_send(surface::App& app, std::vector<std::string> paths, SendLimits limits) {
  using Batch = tavro::support::Result<std::vector<engine::files_cmd::Offer>, std::string>;
  auto batch = co_await run_blocking(
      [paths = std::move(paths), limits, home = home_folder(app.env())]() -> Batch {
        // Resolved because is_same_or_ancestor compares components as they stand, and the path it
        // is compared with is canonical too.
        std::optional<fs::path> canonical_home;
        if (home) {
          std::error_code ec;
          auto resolved = fs::canonical(*home, ec);
          if (!ec) canonical_home = std::move(resolved);
        }
        // Every path is checked and held open before anything is packed; what is
        // packed and sent is read through those descriptors only.
        std::vector<engine_bridge::SafePath> vetted;
        vetted.reserve(paths.size());
        for (const auto& path : paths) {
          auto safe = engine_bridge::open_safe_path(path, home);
          if (!safe) return Err(std::string(vetting_text(safe.error())));
          // The home folder and its ancestors hold every credential folder.
          if (canonical_home && is_same_or_ancestor(safe->canonical, *canonical_home))
            return Err(std::string(vetting_text(engine_bridge::PathSafetyError::Sensitive)));
          vetted.push_back(std::move(safe).value());
        }
        // What a folder holds is vetted by the same rule: such entries stay out of the archive.
        auto skip = [canonical_home](const fs::path& entry) {
          return engine_bridge::is_sensitive_path(entry, canonical_home);
        };
        std::vector<engine::files_cmd::Offer> offers;
        offers.reserve(vetted.size());
        for (auto& v : vetted) {
          // Takes over the file opened during vetting. The first failure gives up the whole batch,
          // including the offers already prepared.
          auto offer = engine::prepare_offer_files(
              std::move(v.file), v.canonical, limits.staging_folder, limits.per_file_limit, skip);
          if (!offer) return Err(std::string(preparation_text(offer.error())));
          offers.push_back(std::move(offer).value());
        }
        return offers;
      });
  // Reached when the job itself did not complete; refusals from vetting or packing are inside the
  // batch and are returned below.
  if (!batch) co_return Err(std::string("Die Dateien konnten nicht vorbereitet werden."));
  co_return std::move(*batch);
}

boost::asio::awaitable<Outcome> send_files_to_call(surface::App& app,
                                                   std::vector<std::string> paths) {
  auto calls = Calls::get(app);
  if (!calls) co_return Err(calls.error());
  fs::path call_folder;
  SendLimits limits;
  {
    // Held only to copy the folder and the limits. Packing can take long, and the call stays
    // usable in the meantime.
    auto guard = co_await calls.value()->lock();
    const auto& files = calls.value()->state().files;
    if (!files) co_return Err(std::string(kNoCall));
    call_folder = files->call_folder;
    limits = SendLimits{files->staging_folder, files->per_file_limit};
  }
  auto prepared = co_await prepare_files_to_send(app, std::move(paths), std::move(limits));
  if (!prepared) co_return Err(prepared.error());
  co_return co_await offer_prepared(app, call_folder, std::move(prepared).value());
}

boost::asio::awaitable<Outcome> offer_prepared(surface::App& app, const fs::path& call_folder,
                                               std::vector<engine::files_cmd::Offer> offers) {
  auto again = Calls::get(app);
  if (!again) co_return Err(again.error());
  // Kept to the end of the function, so the call that passes the comparison below is also the one
  // that receives the offers.
  auto guard = co_await again.value()->lock();
  CallState& state = again.value()->state();
  // A call that ended or was replaced has another (or no) folder.
  if (!state.files || !std::equal(state.files->call_folder.begin(), state.files->call_folder.end(),
                                  call_folder.begin(), call_folder.end()))
    co_return Err(std::string(kCallSwitchedText));
  if (!state.engine) co_return Err(std::string(kNoCall));
  // Has to come before the sending loop, which moves the offers away. Offers without a source are
  // not noted, and for a packed folder the path of the temporary archive is recorded.
  if (state.recorders) {
    std::vector<SentFile> sent;
    for (const auto& offer : offers)
      if (offer.source)
        sent.push_back(
            {offer.source->display_name,
             offer.source->temp_archive ? offer.source->temp_archive->path() : offer.source->path,
             offer.source});
    state.recorders->note_sent_files(sent);
  }
  for (auto& offer : offers)
    state.engine->send(engine::cmd::Files{engine::files_command(std::move(offer))});
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> send_files(surface::App& app, std::vector<std::string> paths) {
  // Validation comes before the allowlist, so a malformed request does not spend the drop. Once
  // check has succeeded the drop is spent, even if sending fails afterwards.
  if (auto valid = validate_send_paths(paths); !valid) co_return valid;
  auto allowlist = app.managed().get<DropAllowlist>();
  if (!allowlist || !allowlist->check(paths, session::MonotonicClock::now()))
    co_return Err(std::string(kNotDroppedText));
  co_return co_await send_files_to_call(app, std::move(paths));
}

boost::asio::awaitable<Outcome> answer_transfer(surface::App& app, std::string tid,
                                                TransferAnswer kind) {
  // An id that does not parse is refused before either the chat or the call is asked.
  const auto id = proto::Uuid::parse(tid);
  if (!id) co_return Err(std::string(kBadTransferId));
  engine::FilesRequest::Value value;
  switch (kind) {
    case TransferAnswer::Accept:
      value = engine::files_cmd::Accept{*id};
      break;
    case TransferAnswer::Decline:
      value = engine::files_cmd::Decline{*id};
      break;
    case TransferAnswer::Cancel:
      value = engine::files_cmd::Cancel{*id};
      break;
  }
  // A transfer of a contact chat goes to its session; the call gets the rest.
  if (co_await contact_chat::transfer_command(app, value)) co_return Outcome{};
  // The value is moved only here, because transfer_command had to see it first.
  co_return co_await require_call_service(
      app, engine::cmd::Files{engine::files_command(std::move(value))});
}

}  // namespace qev::app::calls
