/*
 * Handles four page commands, each of which takes its Call by value and answers through the reply
 * inside it. Handlers look up services in managed state at the time of the call, and a missing one
 * becomes an error text or a default. Three of them finish before they return; the export goes on
 * through the dialog's callback and a runtime job, passing a shared reply along. The bound
 * handlers hold app by reference, so it must outlive the dispatch and an open dialog.
 */
#include "qev/app/diagnostics/commands.hpp"

#include <sys/stat.h>

#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/diagnostics/diagnostics.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/forms/feedback.hpp"
#include "qev/log/export.hpp"
#include "qev/log/feedback_bundle.hpp"
#include "qev/log/files.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::diagnostics {

namespace {

using commands::Call;
using commands::Reply;
using ReplyPtr = std::shared_ptr<Reply>;

std::shared_ptr<Opener> opener(surface::App& app) {
  if (auto o = app.managed().get<Opener>()) return o;
  return std::make_shared<XdgOpener>();
}

std::optional<std::filesystem::path> log_folder(surface::App& app) {
  auto dir = app.managed().get<log::LogDir>();
  if (!dir) return std::nullopt;
  return dir->path;
}

// After the dialog: the snapshot copy, then the export as a job of its own.
void export_to(surface::App& app, std::filesystem::path path, ReplyPtr reply) {
  auto state = app.managed().get<state::AppState>();
  auto folder = log_folder(app);
  if (!state || !folder) return reply->fail(std::string(kLogFolderUnavailable));
  // Snapshot and pill are taken here, before the spawn, so the file describes the moment the user
  // chose the path. The job owns copies of all it reads and does not touch app.
  state::AppSnapshot snapshot = state->snapshot();
  const forms::PillDiagnostics pill = pill_diagnostics(app, snapshot);
  app.runtime().spawn([path = std::move(path), snapshot = std::move(snapshot), pill,
                       folder = *folder, reply] {
    // An exception in the job has no caller to reach, so it is turned into a failed reply; without
    // that the page would get no answer.
    try {
      auto done =
          log::diag::export_bundle(path, snapshot_summary(snapshot), forms::to_value(pill), folder);
      if (!done) return reply->fail(std::string(log::text(done.error())));
      // A Linux file name may hold bytes that are not UTF-8, so the path is converted before it
      // becomes reply text.
      reply->ok(tavro::support::to_valid_utf8(path.string()));
    } catch (...) {
      reply->fail(std::string(kExportNotFinished));
    }
  });
}

void export_diagnostics(surface::App& app, Call call) {
  if (auto refused = ensure_system_ui_allowed(app.env())) return call.reply.fail(*refused);
  // The dialog's callback is a std::function and must be copyable, and the job needs the same
  // reply later, hence the shared pointer. call.reply is moved from after this line, so later
  // answers must go through reply.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  auto dialog = app.managed().get<SaveDialog>();
  if (!dialog) return reply->fail(std::string(kDialogEnded));
  dialog->ask(SaveRequest{std::string(log::kExportFileName), "JSON", "*.json"},
              [&app, reply](std::optional<SaveAnswer> answer) {
                // A dialog that went away is an error, while a user who cancels gets success with
                // null, so the page can tell the two apart.
                if (!answer) return reply->fail(std::string(kDialogEnded));
                switch (answer->kind) {
                  case SaveAnswer::Kind::Cancelled:
                    return reply->ok(nullptr);
                  case SaveAnswer::Kind::NotLocal:
                    return reply->fail(std::string(kNotLocal));
                  case SaveAnswer::Kind::Chosen:
                    return export_to(app, std::move(answer->path), reply);
                }
              });
}

void open_log_folder(surface::App& app, Call call) {
  if (auto refused = ensure_system_ui_allowed(app.env())) return call.reply.fail(*refused);
  auto folder = log_folder(app);
  if (!folder) return call.reply.fail(std::string(kLogFolderUnavailable));
  // A folder that is gone is reported here, before a program is started for it.
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) return call.reply.fail(std::string(kLogFolderNotOpened));
  if (!opener(app)->open(folder->string()))
    return call.reply.fail(std::string(kLogFolderNotOpened));
  call.reply.ok(nullptr);
}

void send_feedback(surface::App& app, Call call) {
  auto kind = commands::arg<std::string>(call, "kind");
  auto message = commands::arg<std::string>(call, "message");
  auto email = commands::opt_arg<std::string>(call, "email");
  auto system = commands::opt_arg<std::string>(call, "system");
  auto include_logs = commands::arg<bool>(call, "includeLogs");
  // All arguments are read first and the first error in this order is reported: with both email
  // and includeLogs malformed, the page hears about email.
  for (const auto* e :
       {kind.ok() ? nullptr : &kind.error(), message.ok() ? nullptr : &message.error(),
        email.ok() ? nullptr : &email.error(), system.ok() ? nullptr : &system.error(),
        include_logs.ok() ? nullptr : &include_logs.error()})
    if (e != nullptr) return call.reply.fail(*e);

  std::optional<std::string> bundle;
  // A missing log folder stops the report only when logs were asked for; otherwise bundle stays
  // empty.
  if (*include_logs) {
    auto folder = log_folder(app);
    if (!folder) return call.reply.fail(std::string(kLogFolderUnavailable));
    bundle = log::build_feedback_bundle(*folder, log::home_folder());
  }
  auto state = app.managed().get<state::AppState>();
  // Without an app state the report is still built, from a default snapshot's version and
  // settings.
  const state::AppSnapshot snapshot = state ? state->snapshot() : state::AppSnapshot{};
  // The views point into email, system and bundle, so those locals must stay alive and unchanged
  // until the report is built.
  auto as_view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto report = forms::FeedbackReport::build(snapshot.app_version, *kind, *message, as_view(*email),
                                             as_view(*system), as_view(bundle));
  if (!report) return call.reply.fail(report.error());
  auto transport = app.managed().get<FeedbackTransport>();
  // This blocks the calling thread until the server answers or the transport's limit, 20 seconds
  // by default, runs out.
  auto sent = post_feedback(feedback_server(snapshot.settings), forms::to_json(*report),
                            transport ? *transport : FeedbackTransport{});
  if (!sent) {
    QEV_WARN("qev_app::commands::diagnostics").msg("feedback not sent");
    return call.reply.fail(sent.error());
  }
  call.reply.ok(nullptr);
}

void open_feedback_mail(surface::App& app, Call call) {
  if (auto refused = ensure_system_ui_allowed(app.env())) return call.reply.fail(*refused);
  auto url = commands::arg<std::string>(call, "url");
  if (!url) return call.reply.fail(url.error());
  // The opener gets the link this returns and not the page's own text, so an address other than
  // the support mail ends here with an error.
  auto link = feedback_mail_link(*url, support_mail());
  if (!link) return call.reply.fail(link.error());
  if (!opener(app)->open(*link)) return call.reply.fail(std::string(kMailNotOpened));
  call.reply.ok(nullptr);
}

}  // namespace

void bind_diagnostics_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("export_diagnostics",
                [&app](Call call) { export_diagnostics(app, std::move(call)); });
  dispatch.bind("open_log_folder", [&app](Call call) { open_log_folder(app, std::move(call)); });
  dispatch.bind("send_feedback", [&app](Call call) { send_feedback(app, std::move(call)); });
  dispatch.bind("open_feedback_mail",
                [&app](Call call) { open_feedback_mail(app, std::move(call)); });
}

}  // namespace qev::app::diagnostics
