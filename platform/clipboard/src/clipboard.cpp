// The CLIPBOARD selection through GTK, written on the GTK main loop.
#include "qev/clipboard/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "qev/media/device_gate.hpp"

namespace qev::clipboard {

struct Clipboard::Target {
  bool available = false;  // the default display, looked up on the main loop at each write
};

namespace {

// A running main loop answers at once; the bound keeps a caller from hanging
// when the loop has already ended.
constexpr auto kMainLoopWait = std::chrono::seconds(10);

struct WriteJob {
  std::string text;
  std::promise<bool> done;
};

void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void release_text(GtkClipboard*, gpointer data) {
  delete static_cast<std::string*>(data);
}

// Takes the selection with the text targets; GTK's set_text would hide a refusal.
bool write_on_main(WriteJob& job) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(job.text);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                     provide_text, release_text, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return false;
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

}  // namespace

Clipboard Clipboard::for_default_display() {
  return Clipboard(std::make_shared<Target>(Target{true}));
}

Clipboard Clipboard::unavailable() {
  return Clipboard(std::make_shared<Target>());
}

std::optional<std::string> Clipboard::write_text(std::string_view text) const {
  if (media::real_devices_disabled(media::process_env())) return std::string(kClipboardLocked);
  if (!target_->available) return std::string(kCopyFailed);
  auto job = std::make_shared<WriteJob>(WriteJob{std::string(text), {}});
  auto result = job->done.get_future();
  // The job is kept alive by the source until it has run, however long the caller waits.
  auto* held = new std::shared_ptr<WriteJob>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        WriteJob& job = **static_cast<std::shared_ptr<WriteJob>*>(data);
        job.done.set_value(write_on_main(job));
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<WriteJob>*>(data); });
  if (result.wait_for(kMainLoopWait) != std::future_status::ready || !result.get())
    return std::string(kCopyFailed);
  return std::nullopt;
}

}  // namespace qev::clipboard
