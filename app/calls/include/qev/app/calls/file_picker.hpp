#pragma once
// The file dialog through which the user chooses files or folders to send:
// GTK's native chooser (a desktop portal where one runs), shown on the main
// thread; the command task waits for its answer without blocking. Paths
// chosen here are the user's consent and skip the drop allowlist.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"

namespace qev::app::calls {

inline constexpr std::size_t kPickTitleMaxBytes = 120;
inline constexpr std::string_view kSystemUiLocked =
    "Systemaktionen sind in dieser Testumgebung gesperrt.";
inline constexpr std::string_view kPickerEnded = "Der Auswahldialog wurde beendet.";
inline constexpr std::string_view kPickLocal = "Wähle lokale Dateien.";

struct PickRequest {
  bool directory = false;            // folders, else files; several either way
  std::optional<std::string> title;  // already bounded
};
struct PickAnswer {
  enum class Kind { Chosen, Cancelled, NotLocal };
  Kind kind = Kind::Cancelled;
  std::vector<std::string> paths;  // Chosen: in the dialog's order
};
// Called once; nothing when the dialog went away unanswered.
using PickDone = std::function<void(std::optional<PickAnswer>)>;

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual void ask(PickRequest request, PickDone done) = 0;
};

// Runs `GtkFileChooserNative` through `post` on the main thread.
class GtkFilePicker final : public FilePicker {
 public:
  explicit GtkFilePicker(std::function<void(std::function<void()>)> post)
      : post_(std::move(post)) {}
  void ask(PickRequest request, PickDone done) override;

 private:
  std::function<void(std::function<void()>)> post_;
};

// The chosen paths, nothing when the user chose nothing, or the error text.
using PickResult = tavro::support::Result<std::optional<std::vector<std::string>>, std::string>;
boost::asio::awaitable<PickResult> pick_files_dialog(surface::App& app, bool directory,
                                                     std::optional<std::string> title);

// `pick_and_send_files`: null also when the user chose nothing.
boost::asio::awaitable<Outcome> pick_and_send_files(surface::App& app, bool directory,
                                                    std::optional<std::string> title);

}  // namespace qev::app::calls
