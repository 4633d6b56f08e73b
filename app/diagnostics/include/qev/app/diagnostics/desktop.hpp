#pragma once
// What the diagnostics commands ask of the desktop: the opener that shows a
// folder or a mail link in the user's program, and the save dialog.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qev::app::diagnostics {

class Opener {
 public:
  virtual ~Opener() = default;
  // True when the user's program for `target` (a folder or a link) was started.
  virtual bool open(std::string_view target) = 0;
  // Whether the desktop names a program for files of `mime_type`; an opener
  // that cannot tell leaves it to its open.
  virtual bool has_program_for(std::string_view /*mime_type*/) { return true; }
};

// Runs `program` (found on PATH unless absolute) with the target as its one
// argument, never through a shell. Exit status 0 within `wait` is success; a
// program still running then has started the user's program itself (the
// generic xdg-open runs it in the foreground) and counts as success too.
// The program for a type is what `xdg-mime query default <type>` names.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open",
                     std::chrono::milliseconds wait = std::chrono::seconds(5),
                     std::string query_program = "xdg-mime")
      : program_(std::move(program)), wait_(wait), query_program_(std::move(query_program)) {}
  bool open(std::string_view target) override;
  bool has_program_for(std::string_view mime_type) override;

 private:
  std::string program_;
  std::chrono::milliseconds wait_;
  std::string query_program_;
};

struct SaveRequest {
  std::string proposed_name;  // "qev-diagnostics.json"
  std::string filter_name;    // "JSON"
  std::string pattern;        // "*.json"
};
struct SaveAnswer {
  enum class Kind { Chosen, Cancelled, NotLocal };
  Kind kind = Kind::Cancelled;
  std::filesystem::path path;  // Chosen only
};
// None: the dialog went away without an answer.
using SaveDone = std::function<void(std::optional<SaveAnswer>)>;

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // `done` runs once, on the desktop's thread or (without an answer) wherever the dialog is
  // dropped.
  virtual void ask(SaveRequest request, SaveDone done) = 0;
};

// GTK's native file chooser in save mode, shown on the main thread (reached
// through `post`). `on_shown` lets tests answer the dialog themselves.
class GtkSaveDialog final : public SaveDialog {
 public:
  using Post = std::function<void(std::function<void()>)>;
  explicit GtkSaveDialog(Post post) : post_(std::move(post)) {}
  void ask(SaveRequest request, SaveDone done) override;

 private:
  Post post_;
};

}  // namespace qev::app::diagnostics
