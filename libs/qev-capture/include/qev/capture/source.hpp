#pragma once
// Shareable sources: the device gate, the source identifier and its parser,
// the catalogue entry and the one-shot thumbnail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/capture/frame.hpp"
#include "qev/capture/mask.hpp"
#include "qev/capture/status.hpp"

namespace qev::capture {

enum class CaptureSourceKind : std::uint8_t { Display = 0, Window = 1 };

struct CaptureSource {
  std::string id;                       // a ShareSourceId
  std::string title;                    // "Display n" or the trimmed window title
  std::optional<std::string> app_name;  // always empty in this catalogue
  // The window's application names (WM_CLASS instance, then class), which the
  // curtain compares with its list; empty for displays.
  std::vector<std::string> app_ids;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CaptureSourceKind kind = CaptureSourceKind::Display;
  bool operator==(const CaptureSource&) const = default;
};

struct CaptureTarget {
  CaptureSourceKind kind = CaptureSourceKind::Display;
  std::uint32_t process_id = 0;  // 0 for a display
  std::uint64_t handle = 0;      // RandR monitor name atom, or the window id
  bool operator==(const CaptureTarget&) const = default;
};

// "display:<handle>" or "window:<handle>:<process id>", decimal.
struct ShareSourceId {
  static std::string display(std::uint64_t handle);
  static std::string window(std::uint64_t handle, std::uint32_t process_id);
  // Nothing when the text is not canonical or names a window of `own_pid`.
  static std::optional<CaptureTarget> parse(std::string_view text, std::uint32_t own_pid);
};

// The rule behind the device gate: true when the variable is unset or its
// value, trimmed and without ASCII case, is empty, "0", "no", "off" or
// "false". A value that is not valid UTF-8 counts as unset, so off.
bool env_flag_is_off(std::optional<std::string_view> value);

// Fails with "screen-devices-disabled" when QEV_NO_REAL_DEVICES is on.
Result<void, std::string> capture_devices_disabled();

// Monitors, then the shareable top-level windows, of the display in DISPLAY.
// Fails with "screen-catalogue-invalid". The caller consults the device gate.
Result<std::vector<CaptureSource>, std::string> list_capture_sources();

// Fails with Failed "screen-devices-disabled", SourceUnavailable or Failed
// "screen-thumbnail-unavailable".
Result<CaptureImage, CaptureStatus> capture_source_thumbnail(std::string_view id);

std::uint32_t own_process_id();

// The shown windows of the applications the curtain lists, read afresh on
// each call over one X connection of its own.
class ListedWindows {
 public:
  // Told a window's application names (WM_CLASS instance, then class).
  using Listed = std::function<bool(const std::vector<std::string>& app_ids)>;
  struct Placement {
    std::uint64_t window = 0;
    DeskRect rect;  // on the desktop, border included
  };
  // Null without a display.
  static std::unique_ptr<ListedWindows> open(Listed listed);
  ~ListedWindows();
  // Nothing when the window tree cannot be read.
  std::optional<std::vector<Placement>> read();

 private:
  struct Impl;
  explicit ListedWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev::capture
