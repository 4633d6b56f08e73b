/*
 * Turns the engine's transfer records into the list kept in the app snapshot, and resolves the id
 * of a received file to a checked path. rebuild_transfer_list replaces the whole list but reads
 * the old one first, because the time of first sight is stored nowhere else here. find_transfer
 * searches that list, falls back to the contact chats, and passes whatever it finds through
 * check_received_path. Callers thus get either a resolved path to a regular file inside the
 * receiving folder or a German text for the user.
 */
#include "qev/app/calls/transfer_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "qev/app/calls/send_vetting.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::calls {

namespace fs = std::filesystem;
using forms::TransferState;
using tavro::support::Err;

namespace {

constexpr std::string_view kMarkNote =
    "Die Datei wurde gespeichert; die Quarantänemarkierung ist fehlgeschlagen.";

// note is a view without ownership, so it may only point at string literals. failing is set for
// stalled, failed and left receivers; declined, cancelled and expired ones do not count as
// failures.
struct Mapped {
  TransferState state = TransferState::Offered;
  std::string_view note;
  bool failing = false;  // a receiver in this state counts as failed
};

// A failure that is not a stall breaks out of the switch to the general failure at the end, as
// would a kind without a case. Each new kind therefore needs its own case to be shown as anything
// else.
Mapped map_state(const files::TransferState& s) {
  using K = files::StateKind;
  switch (s.kind) {
    case K::Offered:
      return {TransferState::Offered, {}};
    case K::Accepted:
      return {TransferState::Accepted, {}};
    case K::Transferring:
      return {TransferState::Transferring, {}};
    case K::Done:
      return {TransferState::Done, {}};
    case K::Declined:
      if (s.decline == files::DeclineReason::Size)
        return {TransferState::Declined,
                "Die Größenbegrenzung des Empfängers wurde überschritten."};
      if (s.decline == files::DeclineReason::Limit || s.decline == files::DeclineReason::Busy)
        return {TransferState::Declined,
                "Der Empfänger ist mit anderen Übertragungen beschäftigt."};
      return {TransferState::Declined, {}};
    case K::Cancelled:
      return {TransferState::Cancelled, {}};
    case K::Expired:
      return {TransferState::Expired, {}};
    case K::Failed:
      if (s.failure.kind == files::FailureKind::Stalled)
        return {TransferState::Stalled,
                "Die Übertragung wurde nach 30 Sekunden ohne Fortschritt beendet.", true};
      break;
    case K::PeerLeft:
      return {TransferState::Failed, "Der Empfänger hat das Meeting verlassen.", true};
  }
  return {TransferState::Failed, "Die Übertragung ist fehlgeschlagen. Du kannst sie erneut senden.",
          true};
}

// The decline reason is looked at only when the kind is Declined; in other states its value is
// ignored.
bool declined_for(const files::TransferState& s, std::initializer_list<files::DeclineReason> r) {
  return s.kind == files::StateKind::Declined &&
         std::find(r.begin(), r.end(), s.decline) != r.end();
}

}  // namespace

void rebuild_transfer_list(state::AppSnapshot& snapshot,
                           const std::vector<engine::TransferView>& transfers,
                           std::int64_t now_ms) {
  // The old times are collected by id before the list is replaced at the end.
  std::unordered_map<std::string, std::int64_t> seen;
  for (const auto& t : snapshot.transfers) seen.emplace(t.tid, t.at);
  std::vector<forms::TransferSnapshot> list;
  list.reserve(transfers.size());
  for (const auto& record : transfers) {
    forms::TransferSnapshot t;
    t.tid = record.tid.to_string();
    const auto old = seen.find(t.tid);
    // A transfer keeps the time at which it was first listed: seen at 1000 and rebuilt at 5000, it
    // still has 1000. This keeps its place in the sorting below.
    t.at = old != seen.end() ? old->second : now_ms;
    t.direction =
        record.incoming ? forms::TransferDirection::Receive : forms::TransferDirection::Send;
    t.name = record.name;
    t.size = record.size;
    t.bytes = record.bytes;
    const Mapped own = map_state(record.state);
    t.state = own.state;
    if (record.saved_as) t.final_path = record.saved_as->string();
    std::vector<std::string> notes;
    if (record.mark_failed) notes.emplace_back(kMarkNote);
    // A note of the transfer's own takes the place of the summary of its receivers. Without one,
    // three receivers of which one stalled and one declined for size give two notes: one failed
    // receiver, and one size limit exceeded.
    if (!own.note.empty()) {
      notes.emplace_back(own.note);
    } else {
      std::size_t failed = 0;
      bool size = false, busy = false;
      for (const auto& p : record.peers) {
        failed += map_state(p.state).failing ? 1 : 0;
        size = size || declined_for(p.state, {files::DeclineReason::Size});
        busy = busy ||
               declined_for(p.state, {files::DeclineReason::Limit, files::DeclineReason::Busy});
      }
      if (failed > 0)
        notes.push_back(fmt::format(
            "Übertragung fehlgeschlagen (Empfänger: {}). Du kannst die Datei erneut senden.",
            failed));
      if (size) notes.emplace_back("Die Größenbegrenzung eines Empfängers wurde überschritten.");
      if (busy) notes.emplace_back("Ein Empfänger ist mit anderen Übertragungen beschäftigt.");
    }
    if (record.skipped > 0)
      notes.push_back(fmt::format(
          "Nicht gesendet: {} Einträge mit Zugangsdaten oder versteckte Einträge des Ordners.",
          record.skipped));
    // All notes end up in error, joined by spaces, even when the transfer succeeded: a saved file
    // whose marking failed is Done and still carries a text.
    if (!notes.empty()) {
      std::string joined = notes.front();
      for (std::size_t i = 1; i < notes.size(); ++i) joined += " " + notes[i];
      t.error = std::move(joined);
    }
    for (const auto& p : record.peers)
      t.peers.push_back(forms::TransferPeer{p.peer, map_state(p.state).state, p.bytes});
    list.push_back(std::move(t));
  }
  // Transfers first seen in the same rebuild share one time, so the sort must be stable to keep
  // them in the engine's order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  snapshot.transfers = std::move(list);
}

// Both paths are resolved before they are compared, so links and ".." in the parent folders cannot
// make an outside file look like an inside one. Folder and file must exist, or resolving fails.
tavro::support::Result<fs::path, std::string> check_received_path(const fs::path& file,
                                                                  const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return Err(std::string("Der Empfangsordner ist nicht verfügbar."));
  // The entry itself must not be a link: a received file swapped for one is refused.
  struct stat st {};
  // lstat describes the entry itself instead of a link's target, so a link fails the S_ISREG test
  // below even if it leads to a regular file within the folder.
  if (::lstat(file.c_str(), &st) != 0)
    return Err(std::string("Die Datei ist nicht mehr verfügbar."));
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) return Err(std::string("Die Datei ist nicht mehr verfügbar."));
  auto r = resolved.begin();
  bool inside = true;
  // The comparison goes by path component, not by text: for the folder /in/rx, the file /in/rx2/a
  // has the same leading characters but differs at rx2.
  for (auto f = root.begin(); f != root.end(); ++f, ++r)
    if (r == resolved.end() || *f != *r) {
      inside = false;
      break;
    }
  // Reaching the end of resolved means that the path is the folder itself or lies above it, not a
  // file within.
  if (!inside || r == resolved.end() || !S_ISREG(st.st_mode))
    return Err(std::string("Die Datei liegt nicht im Empfangsordner."));
  return resolved;
}

boost::asio::awaitable<tavro::support::Result<std::string, std::string>> find_transfer(
    surface::App& app, std::string tid) {
  const auto id = proto::Uuid::parse(tid);
  if (!id) co_return Err(std::string(kBadTransferId));
  // The parsed id is written out again so that it has the same spelling as the tid that
  // rebuild_transfer_list stored.
  const std::string wanted = id->to_string();
  std::optional<std::string> final_path;
  if (auto st = app.managed().get<state::AppState>()) {
    // Only a received transfer that is Done can supply a path. If it has no saved path, final_path
    // stays empty and the contact chats are searched as well.
    const auto snapshot = st->snapshot();
    for (const auto& t : snapshot.transfers)
      if (t.tid == wanted && t.direction == forms::TransferDirection::Receive &&
          t.state == TransferState::Done)
        final_path = t.final_path;
  }
  fs::path folder;
  if (!final_path) {
    // Not a file of the call: perhaps one of a contact chat.
    auto found = co_await contact_chat::find_received_file(app, *id);
    // An error from the search is passed on as it is, while a search that worked but found no file
    // gets the text for an unfinished one.
    if (!found) co_return Err(found.error());
    if (!found.value()) co_return Err(std::string("Die Datei ist noch nicht fertig."));
    final_path = found.value()->path.string();
    folder = found.value()->folder;
  } else {
    auto calls = Calls::get(app);
    if (!calls) co_return Err(calls.error());
    auto guard = co_await calls.value()->lock();
    // files refers into the shared call state, so it is used only under the guard; the folder is
    // copied out before the lock is released.
    const auto& files = calls.value()->state().files;
    if (!files || files->call_folder.empty()) co_return Err(std::string(kNoCall));
    folder = files->call_folder;
  }
  auto checked = check_received_path(*final_path, folder);
  if (!checked) co_return Err(checked.error());
  co_return checked.value().string();
}

}  // namespace qev::app::calls
