// Source identifiers and the device gate.
#include <charconv>
#include <cstdlib>
#include <unistd.h>

#include "qev/capture/exclusion.hpp"
#include "qev/capture/source.hpp"
#include "qev/core/test_mode.hpp"
#include "tavro/support/text.hpp"

namespace qev::capture {
namespace {

// Digits only, non-zero, no leading zero, within 64 bits.
std::optional<std::uint64_t> canonical_number(std::string_view s) {
  // Refusing a leading zero leaves one spelling per number, so "7" is accepted but "07" and "0"
  // are not.
  if (s.empty() || s[0] == '0') return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports overflow through ec: 18446744073709551616, one past the 64-bit maximum, is
  // refused instead of wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::string ShareSourceId::display(std::uint64_t handle) { return "display:" + std::to_string(handle); }

std::string ShareSourceId::window(std::uint64_t handle, std::uint32_t process_id) {
  return "window:" + std::to_string(handle) + ":" + std::to_string(process_id);
}

// Reads back what display() and window() write. Empty pieces are kept while splitting, so
// "display:5:" gives three pieces, matches neither form and is refused.
std::optional<CaptureTarget> ShareSourceId::parse(std::string_view text, std::uint32_t own_pid) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = text.find(':', from);
    pieces.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos
                                                                       : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (pieces.size() == 2 && pieces[0] == "display") {
    auto handle = canonical_number(pieces[1]);
    if (!handle) return std::nullopt;
    return CaptureTarget{CaptureSourceKind::Display, 0, *handle};
  }
  if (pieces.size() == 3 && pieces[0] == "window") {
    auto pid = canonical_number(pieces[2]);
    // The range is checked before the cast to 32 bits below, where 4294967296 would turn into 0.
    // An id that names our own process is refused as well.
    if (!pid || *pid > UINT32_MAX || *pid == own_pid) return std::nullopt;
    auto handle = canonical_number(pieces[1]);
    if (!handle) return std::nullopt;
    return CaptureTarget{CaptureSourceKind::Window, std::uint32_t(*pid), *handle};
  }
  return std::nullopt;
}

bool env_flag_is_off(std::optional<std::string_view> value) {
  return !tavro::support::switch_is_on(value);
}

Result<void, std::string> capture_devices_disabled() {
  if (!core::no_real_devices()) return tavro::support::Ok{};
  return tavro::support::err(std::string("screen-devices-disabled"));
}

// A non-empty WAYLAND_DISPLAY decides first, whatever the session type says. After that only the
// exact type "wayland" gives false; with both values unset the result is true, because an empty
// optional differs from any string.
bool display_exclusion_guaranteed(std::optional<std::string_view> session_type,
                                  std::optional<std::string_view> wayland_display) {
  if (wayland_display && !wayland_display->empty()) return false;
  return session_type != "wayland";
}

bool display_exclusion_guaranteed() {
  // The views point into the environment's own storage, so they are used at once and not kept; a
  // later change to the environment could invalidate them.
  auto read = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return display_exclusion_guaranteed(read("XDG_SESSION_TYPE"), read("WAYLAND_DISPLAY"));
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qev::capture
