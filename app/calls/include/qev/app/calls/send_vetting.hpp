#pragma once
// Sending files into the running call and answering offers: the drop
// allowlist (a path may be sent by name only when the user dropped it onto a
// window shortly before, and only once), the checks of the send paths, their
// vetting and preparation away from the Calls lock, and the commands
// `accept_file`, `decline_file`, `cancel_file`, `send_files`.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/engine/files_module.hpp"

namespace qev::app::calls {

inline constexpr std::string_view kSendCountText =
    "Wähle zwischen einer und 16 Dateien oder Ordnern.";
inline constexpr std::string_view kSendPathText = "Der Dateipfad ist ungültig.";
inline constexpr std::string_view kNotDroppedText =
    "Wähle Dateien über den Dialog oder per Drag & Drop aus.";
inline constexpr std::string_view kBadTransferId = "Die Übertragungskennung ist ungültig.";
inline constexpr std::string_view kCallSwitchedText =
    "Das Gespräch wurde während der Dateivorbereitung gewechselt.";
inline constexpr std::size_t kSendPathsMax = 16;

// 1 to 16 entries, each absolute (begins with "/") and without NUL.
Outcome validate_send_paths(const std::vector<std::string>& paths);

// Paths dropped onto a window in the last 120 seconds. Paths are kept as
// delivered; two are equal when their components are ("/" and "\" both
// separate, empty and "." components do not count, case matters).
class DropAllowlist {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::chrono::seconds kFresh{120};

  // Drops stale entries, then records the paths in order; once 64 entries
  // are held, a new path and every path after it are not recorded.
  void allow(const std::vector<std::string>& paths, MonotonicInstant now);
  // True when every path is fresh; then all of them are removed (each drop
  // allows one send). Refuses without changing anything otherwise.
  bool check(const std::vector<std::string>& paths, MonotonicInstant now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, MonotonicInstant> entries_;
};

// The user's home folder: $HOME when absolute, else the password database.
std::optional<std::filesystem::path> home_folder(const media::EnvSource& env);

// The size and staging of a send.
struct SendLimits {
  std::filesystem::path staging_folder;
  std::uint64_t per_file_limit = 0;
};

// Vets each path (no link, nothing sensitive, not the home folder nor one of
// its ancestors) and prepares it on the blocking pool, in order; all or
// nothing, with the first failure's text.
boost::asio::awaitable<tavro::support::Result<std::vector<engine::files_cmd::Offer>, std::string>>
prepare_files_to_send(surface::App& app, std::vector<std::string> paths, SendLimits limits);

// Prepares the paths for the running call and offers them all, unless the
// call changed meanwhile.
boost::asio::awaitable<Outcome> send_files_to_call(surface::App& app,
                                                   std::vector<std::string> paths);

// Offers prepared files to the running call when it is still the call whose
// receive folder was `call_folder`, all of them under one hold of the lock.
boost::asio::awaitable<Outcome> offer_prepared(surface::App& app,
                                               const std::filesystem::path& call_folder,
                                               std::vector<engine::files_cmd::Offer> offers);

// `send_files`: only dropped paths; they are consumed by the check.
boost::asio::awaitable<Outcome> send_files(surface::App& app, std::vector<std::string> paths);

enum class TransferAnswer : std::uint8_t { Accept, Decline, Cancel };
// `accept_file`, `decline_file`, `cancel_file`.
boost::asio::awaitable<Outcome> answer_transfer(surface::App& app, std::string tid,
                                                TransferAnswer kind);

// The allowlist of the file drops, made once and managed.
std::shared_ptr<DropAllowlist> file_picks_register(surface::App& app);
// Records the paths of a drop of files onto any window (no other event) in
// the managed allowlist, at the monotonic clock's `now`.
void file_picks_on_window_event(surface::App& app, const surface::WindowEvent& event,
                                MonotonicInstant now);
// The surface module "file_picks": places the allowlist at registration and
// feeds it from the windows' drops.
std::shared_ptr<surface::SurfaceModule> make_file_picks_module();

}  // namespace qev::app::calls
