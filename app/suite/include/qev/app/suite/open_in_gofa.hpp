#pragma once
// `open_in_gofa`: a received meeting package handed to the program the
// desktop has registered for ".gofa" files. The transfer is accepted when
// the file is not there yet, the finished file awaited, checked to be a
// meeting package, then opened.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::suite {

inline constexpr std::chrono::seconds kTransferWait{600};
inline constexpr std::chrono::milliseconds kTransferPoll{200};
inline constexpr std::string_view kBadTransferId = "Die Übertragungskennung ist ungültig.";
inline constexpr std::string_view kNotGofaExtension =
    "Nur gofa-Meetings (.gofa) können an gofa übergeben werden.";
inline constexpr std::string_view kNotGofaMeeting = "Die Datei ist kein gültiges gofa-Meeting.";
inline constexpr std::string_view kCheckFailed = "Das gofa-Meeting konnte nicht geprüft werden.";
inline constexpr std::string_view kGofaOpenFailed =
    "gofa konnte nicht geöffnet werden. Ist gofa installiert?";

// The type the package registers for ".gofa" files; Gofa is its program.
inline constexpr std::string_view kGofaMimeType = "application/x-gofa-meeting";

using Outcome = tavro::support::Result<void, std::string>;

// The extension after the last dot is "gofa" in any ASCII case (a name that
// only begins with a dot has none), and the package's manifest reads.
Outcome check_meeting_package(const std::filesystem::path& path);

// The desktop opens the path with the program registered for meeting
// packages (the managed diagnostics opener, `xdg-open` without one); with
// none registered nothing is opened.
Outcome open_with_gofa(surface::App& app, const std::filesystem::path& path);

// The check on the blocking pool, the test-environment lock, the open.
boost::asio::awaitable<Outcome> open_checked_in_gofa(surface::App& app, std::filesystem::path path);

struct TransferWaitOptions {
  std::chrono::nanoseconds wait = kTransferWait;
  std::chrono::nanoseconds poll = kTransferPoll;
};
boost::asio::awaitable<Outcome> open_in_gofa(surface::App& app, std::string tid,
                                             TransferWaitOptions options = {});

void bind_suite_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::suite
