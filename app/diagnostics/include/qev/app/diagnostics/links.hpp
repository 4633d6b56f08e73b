#pragma once
// Links and files on the desktop: `open_external` (a web or mail link in the
// user's browser or mail program, after the user confirmed it) and `reveal_path` (a file's folder
// in the file manager). Both go through the opener, never through a shell.
#include <string>
#include <string_view>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::diagnostics {

inline constexpr std::size_t kLinkLimit = 16384;
inline constexpr std::string_view kLinkTooLong = "Der Link ist zu lang.";
inline constexpr std::string_view kLinkInvalid = "Die Adresse ist ungültig.";
inline constexpr std::string_view kLinkRefused =
    "Es werden nur http(s)-Adressen ohne Zugangsdaten geöffnet.";
inline constexpr std::string_view kLinkNotOpened = "Der Link konnte nicht geöffnet werden.";
inline constexpr std::string_view kLinkQuestion = "Diesen Link im Browser öffnen?";
inline constexpr std::string_view kPathNotAbsolute = "Der Dateipfad muss absolut sein.";
inline constexpr std::string_view kFileNotShown = "Die Datei konnte nicht angezeigt werden.";
inline constexpr std::string_view kFolderNotOpened = "Der Ordner konnte nicht geöffnet werden.";

// The link in its normal form (scheme and host in lower case, the default
// port dropped, an empty path "/"), or the refusal's text. Only http and
// https links with a host and without user name or password pass, and mailto
// links with an address and no control character anywhere, of whose query
// only the `subject` and `body` keys (in any case) are kept.
tavro::support::Result<std::string, std::string> check_external_link(std::string_view text);

// Binds `open_external`, `reveal_path` and `reveal_received` (a received
// file of the running call in its folder).
void bind_link_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::diagnostics
