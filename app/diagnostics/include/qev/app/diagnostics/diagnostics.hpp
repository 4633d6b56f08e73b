#pragma once
// The diagnostics commands' rules apart from the desktop: the refusal of
// system user interface in isolated test processes, the summary of the
// snapshot in the diagnostics file, the call window's diagnostics, the
// support mail link and the feedback report's request.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/app/surface/snapshot.hpp"
#include "qev/forms/small_values.hpp"
#include "qev/media/device_gate.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::surface {
class App;
}

namespace qev::app::diagnostics {

inline constexpr std::string_view kLogFolderUnavailable = "Der Diagnoseordner ist nicht verfügbar.";
inline constexpr std::string_view kLogFolderNotOpened =
    "Der Diagnoseordner konnte nicht geöffnet werden.";
inline constexpr std::string_view kDialogEnded = "Der Speicherdialog wurde beendet.";
inline constexpr std::string_view kNotLocal = "Wähle einen lokalen Speicherort.";
inline constexpr std::string_view kExportNotFinished =
    "Die Diagnose konnte nicht gespeichert werden.";
inline constexpr std::string_view kBadAddress = "Die Adresse ist ungültig.";
inline constexpr std::string_view kOnlyFeedbackMail = "Es wird nur die Feedback-Mail geöffnet.";
inline constexpr std::string_view kMailNotOpened = "Das Mailprogramm konnte nicht geöffnet werden.";

inline constexpr std::string_view kFeedbackPath = "/v1/feedback";
inline constexpr std::chrono::milliseconds kFeedbackTimeLimit{20'000};

// Nothing when system dialogs and the file manager may be shown; else
// "Systemdialoge und Finder sind in diesem isolierten Prozess gesperrt (<name>)."
// naming the first of TAVRO_HERMETIC and QEV_NO_REAL_DEVICES that is set to
// something other than "", "0", "no", "off" or "false" (trimmed, any case).
std::optional<std::string> ensure_system_ui_allowed(const media::EnvSource& env);

// The diagnostics file's summary of the snapshot: every member but
// "history", "panics" and "pill"; no names, texts or addresses.
nlohmann::json snapshot_summary(const state::AppSnapshot& snapshot);

// The call window's diagnostics; "unavailable" while no call window exists.
forms::PillDiagnostics pill_diagnostics(surface::App& app, const state::AppSnapshot& snapshot);

// The link to open: a mailto link to exactly `support` (queries free), in
// the form a URL parser writes it; else kBadAddress or kOnlyFeedbackMail.
tavro::support::Result<std::string, std::string> feedback_mail_link(std::string_view url,
                                                                    std::string_view support);

// The build's support address.
std::string_view support_mail();

// The feedback server: settings.json's "feedback": {"server": "https://host[:port]"}
// when it is a text, else the build's default.
std::string feedback_server(const core::Settings& settings);

// How reports are sent; tests put one into managed state (a short limit, a
// root of their own), the product uses the defaults.
struct FeedbackTransport {
  std::chrono::milliseconds limit = kFeedbackTimeLimit;
  std::string extra_trust_pem;
};

// POSTs the report's JSON to `server` + "/v1/feedback" with the content type
// application/json; nothing on a 2xx answer, else "feedback not sent: ..."
// (the client's error, or "HTTP <status>"). Blocks the calling thread.
tavro::support::Result<void, std::string> post_feedback(std::string_view server, std::string body,
                                                        const FeedbackTransport& transport);

}  // namespace qev::app::diagnostics
