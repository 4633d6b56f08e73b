#pragma once
// Copying an invite link to the desktop's clipboard (the CLIPBOARD selection,
// through GTK). Callers run on worker threads: the write itself is handed to
// the GTK main loop, which must be running, and waited for.
//
// The library also holds the test-environment and system-effects gates.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qev::clipboard {

inline constexpr std::string_view kClipboardLocked =
    "Die System-Zwischenablage ist in dieser Testumgebung gesperrt.";
inline constexpr std::string_view kCopyFailed = "Der Einladungs-Link konnte nicht kopiert werden.";

class Clipboard {
 public:
  // The clipboard of GTK's default display, looked up at each write (a write
  // before GTK has a display fails).
  static Clipboard for_default_display();
  // A clipboard with no display behind it: every write fails.
  static Clipboard unavailable();

  // Nothing on success, else the German text (the toolkit's own error is dropped).
  // With real devices switched off the clipboard is not touched.
  std::optional<std::string> write_text(std::string_view text) const;

 private:
  struct Target;
  explicit Clipboard(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<Target> target_;
};

}  // namespace qev::clipboard
