/*
 * Reaches the Linux desktop by starting helper programs without a shell and by showing GTK's
 * native save dialog. Each started child is handed to a detached reaper thread, so it gets
 * collected while the caller waits no longer than about `wait_`. The dialog is built inside a job
 * given to `post_`. A `Pending` object carries the callback from the asking thread through that
 * job into the response signal, and calls it once even if the job is destroyed without running.
 */
#include "qev/app/diagnostics/desktop.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tavro/support/thread_name.hpp"

extern char** environ;

namespace qev::app::diagnostics {

namespace {

// Reaps `pid` on a thread of its own, so that a program that keeps running
// never holds the caller; the future tells whether it exited with 0.
std::future<bool> reap_in_background(pid_t pid) {
  auto exited = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = exited->get_future();
  // The thread holds the promise through a shared_ptr, so it can still set the value after the
  // caller has dropped the future. Dropping that future does not block, unlike one from
  // std::async.
  std::thread([pid, exited] {
    tavro::support::name_this_thread("qev-open-reap");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        exited->set_value(false);
        return;
      }
    }
    exited->set_value(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }).detach();
  return outcome;
}

}  // namespace

bool XdgOpener::open(std::string_view target) {
  std::string program = program_;
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // The target is one argv entry that no shell parses, so spaces or quotes in it need no escaping.
  // A program name without a slash is looked up in PATH.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Not waited for past `wait_`.
  std::future<bool> outcome = reap_in_background(pid);
  if (outcome.wait_for(wait_) == std::future_status::timeout) return true;
  return outcome.get();
}

bool XdgOpener::has_program_for(std::string_view mime_type) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its stdout lacks that
  // flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = query_program_, verb = "query", what = "default", type(mime_type);
  char* argv[] = {program.data(), verb.data(), what.data(), type.data(), nullptr};
  pid_t pid = 0;
  // The parent has to close its own write end after the spawn, or the read loop would never see
  // end of file.
  const bool spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The answer is one desktop file's name; more than a line is not read.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // The deadline is fixed before the loop, so output that trickles in cannot extend the wait. Four
  // full reads of 256 bytes reach the 1024 limit.
  while (spawned && answer.size() < 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A helper that hangs never holds the caller.
  if (spawned) reap_in_background(pid);
  // The helper's exit status plays no part: blank output, a failed spawn and a timeout without
  // output all give false.
  return answer.find_first_not_of(" \t\r\n") != std::string::npos;
}

namespace {

// Delivers the answer once; a dialog dropped unanswered delivers none.
class Pending {
 public:
  explicit Pending(SaveDone done) : done_(std::move(done)) {}
  ~Pending() {
    if (done_) done_(std::nullopt);
  }
  void answer(SaveAnswer a) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(a));
  }

 private:
  SaveDone done_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the object that `ask` released to the signal, so it is freed when this handler
  // returns.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  SaveAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) {
      answer.kind = SaveAnswer::Kind::Chosen;
      answer.path = path;
    } else {
      answer.kind = SaveAnswer::Kind::NotLocal;
    }
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  pending->answer(std::move(answer));
  g_object_unref(dialog);
}

}  // namespace

void GtkSaveDialog::ask(SaveRequest request, SaveDone done) {
  // The shared_ptr makes the job copyable although the unique_ptr inside is move-only. Until the
  // signal is connected, destroying the job destroys the `Pending` too, which then delivers
  // nullopt.
  auto pending =
      std::make_shared<std::unique_ptr<Pending>>(std::make_unique<Pending>(std::move(done)));
  post_([request = std::move(request), pending] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, request.pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending->release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace qev::app::diagnostics
