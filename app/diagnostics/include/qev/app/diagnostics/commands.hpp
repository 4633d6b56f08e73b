#pragma once
// The pages' diagnostics commands: `export_diagnostics`, `open_log_folder`,
// `send_feedback` and `open_feedback_mail`. They find the log folder, the
// snapshot, the save dialog, the opener and (in tests) the feedback transport
// in managed state; without an opener they use xdg-open.
//
// The diagnostics file goes through GTK's save dialog; the log folder and support mail open through
// `xdg-open` with an argument vector; the feedback report is posted to `feedback.server` of
// `settings.json`, else the build's `QEV_FEEDBACK_SERVER`. All are refused in isolated test
// processes. Also here: `open_external` (http and https links without credentials, in normal form,
// after the user agreed), `reveal_path` and `reveal_received` through the same opener.
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::diagnostics {

void bind_diagnostics_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::diagnostics
