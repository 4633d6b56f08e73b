#include "qev/app/surface/gtk_dialogs.hpp"

#include <gtk/gtk.h>

namespace qev::app::surface {

namespace {

struct Pending {
  std::vector<std::string> buttons;
  std::function<void(ChoiceResult)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> chosen;
  if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons.size())
    chosen = pending->buttons[static_cast<std::size_t>(response)];
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->done(ChoiceResult(std::move(chosen)));
}

}  // namespace

void GtkConfirmer::ask(std::string title, std::string message, std::vector<std::string> buttons,
                       std::function<void(ChoiceResult)> done) {
  post_([title = std::move(title), message = std::move(message), buttons = std::move(buttons),
         done = std::move(done)]() mutable {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    auto* pending = new Pending{std::move(buttons), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkFatalDialog::show(const std::string& caption, const std::string& text) {
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace qev::app::surface
