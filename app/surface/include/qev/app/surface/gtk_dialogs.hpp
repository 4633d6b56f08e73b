#pragma once
// The confirmation box and the start-failure box as GTK message dialogs.
#include "qev/app/surface/services.hpp"

namespace qev::app::surface {

// Shown on the main thread (reached through `post`); never blocks a worker.
class GtkConfirmer final : public Confirmer {
 public:
  explicit GtkConfirmer(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}
  void ask(std::string title, std::string message, std::vector<std::string> buttons,
           std::function<void(ChoiceResult)> done) override;

 private:
  std::function<void(std::function<void()>)> post_;
};

// Modal, top-most, error icon, only OK; returns when closed. Without a display it shows nothing.
class GtkFatalDialog final : public FatalDialog {
 public:
  void show(const std::string& caption, const std::string& text) override;
};

}  // namespace qev::app::surface
