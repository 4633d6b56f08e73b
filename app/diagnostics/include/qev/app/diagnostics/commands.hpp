#pragma once
// The pages' diagnostics commands: `export_diagnostics`, `open_log_folder`,
// `send_feedback` and `open_feedback_mail`. They find the log folder, the
// snapshot, the save dialog, the opener and (in tests) the feedback transport
// in managed state; without an opener they use xdg-open.
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/app.hpp"

namespace qev::app::diagnostics {

void bind_diagnostics_commands(surface::App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::diagnostics
