/*
 * Asks the user for files or folders in a native GTK dialog and can send the choice to the running
 * call. pick_files_dialog suspends its coroutine while the picker posts the dialog through post_;
 * on_pick_response turns the GTK response into a PickAnswer, and the completion handler is then
 * posted to the coroutine's executor. The pending answer passes from the posted lambda to the
 * signal handler, and if it is destroyed unanswered it reports nullopt, so the waiting coroutine
 * still resumes.
 */
#include "qev/app/calls/file_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/calls/send_vetting.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::app::calls {

using tavro::support::Err;

namespace {

// Delivers the answer once; a dialog dropped unanswered delivers none.
class PendingPick {
 public:
  explicit PendingPick(PickDone done) : done_(std::move(done)) {}
  ~PendingPick() {
    if (done_) done_(std::nullopt);
  }
  void answer(PickAnswer a) {
    // Emptying done_ before the call keeps the destructor from delivering a second answer.
    if (auto done = std::exchange(done_, nullptr)) done(std::move(a));
  }

 private:
  PickDone done_;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the pointer that ask() released into the signal, so the PendingPick is freed on
  // every way out of this handler.
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  PickAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.kind = PickAnswer::Kind::Chosen;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      char* path = g_file_get_path(G_FILE(f->data));
      // One file without a local path marks the whole answer NotLocal, whatever the other files
      // gave; a later local file does not set the kind back.
      if (path == nullptr)
        answer.kind = PickAnswer::Kind::NotLocal;
      else
        answer.paths.emplace_back(path);
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    if (answer.kind == PickAnswer::Kind::Chosen && answer.paths.empty())
      answer.kind = PickAnswer::Kind::Cancelled;
  }
  pending->answer(std::move(answer));
  // Drops the reference from gtk_file_chooser_native_new; GTK does not own native dialogs, so it
  // has to last until this response.
  g_object_unref(dialog);
}

}  // namespace

void GtkFilePicker::ask(PickRequest request, PickDone done) {
  // The shared_ptr around the unique_ptr keeps the lambda copyable. If the lambda is destroyed
  // without having run, the PendingPick goes with it and done receives nullopt.
  auto pending = std::make_shared<std::unique_ptr<PendingPick>>(
      std::make_unique<PendingPick>(std::move(done)));
  post_([request = std::move(request), pending] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : nullptr, nullptr,
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);  // told apart below
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pending->release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

boost::asio::awaitable<PickResult> pick_files_dialog(surface::App& app, bool directory,
                                                     std::optional<std::string> title) {
  if (media::real_devices_disabled(app.env())) co_return Err(std::string(kSystemUiLocked));
  auto picker = app.managed().get<FilePicker>();
  if (!picker) co_return Err(std::string(kPickerEnded));
  PickRequest request{directory, std::nullopt};
  // A title over the limit is left out rather than refused, and the dialog opens without one.
  if (title && title->size() <= kPickTitleMaxBytes) request.title = std::move(title);
  // The answer comes on the main thread; the task resumes on its own executor.
  auto answer = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                     void(std::optional<PickAnswer>)>(
      [&](auto handler) {
        // The handler can only be moved, so it is shared to let the callback be copied.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        picker->ask(std::move(request), [shared](std::optional<PickAnswer> a) {
          auto ex = boost::asio::get_associated_executor(*shared);
          boost::asio::post(ex, [shared, a = std::move(a)]() mutable { (*shared)(std::move(a)); });
        });
      },
      boost::asio::use_awaitable);
  if (!answer) co_return Err(std::string(kPickerEnded));
  switch (answer->kind) {
    case PickAnswer::Kind::Cancelled:
      co_return std::optional<std::vector<std::string>>{};
    case PickAnswer::Kind::NotLocal:
      co_return Err(std::string(kPickLocal));
    case PickAnswer::Kind::Chosen:
      break;
  }
  if (auto valid = validate_send_paths(answer->paths); !valid) co_return Err(valid.error());
  co_return std::optional<std::vector<std::string>>(std::move(answer->paths));
}

boost::asio::awaitable<Outcome> pick_and_send_files(surface::App& app, bool directory,
                                                    std::optional<std::string> title) {
  auto picked = co_await pick_files_dialog(app, directory, std::move(title));
  if (!picked) co_return Err(picked.error());
  // A cancelled dialog counts as success with nothing sent. The chosen paths go straight to
  // send_files_to_call, without the DropAllowlist that send_files consults.
  if (!picked.value()) co_return Outcome{};
  co_return co_await send_files_to_call(app, std::move(*picked.value()));
}

}  // namespace qev::app::calls
