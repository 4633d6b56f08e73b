#pragma once
// The commands the pages may call: one table that is both the access list
// (which windows may call a command) and the dispatch table (how it runs).
//
// Every call is answered once; arguments are read with the "invalid args" texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qev::app::commands {

// The seven windows, as bits of a grant set.
enum class Window : std::uint8_t {
  Panel = 1u << 0,
  Pill = 1u << 1,
  Share = 1u << 2,
  Settings = 1u << 3,
  ControlToast = 1u << 4,
  Overlay = 1u << 5,
  Knock = 1u << 6,
};
using WindowSet = std::uint8_t;
inline constexpr WindowSet kNoWindow = 0;
inline constexpr WindowSet kAllWindows = 0x7f;

// "panel", "pill", "share", "settings", "control-toast", "overlay", "knock"; exact.
std::optional<Window> window_from_label(std::string_view label);
std::string_view window_label(Window w);

enum class Kind : std::uint8_t { Task, Inline };

struct CommandSpec {
  std::string_view name;
  Kind kind;
  WindowSet windows;  // empty: known to the dispatch, refused to every page
};

inline constexpr std::size_t kMinNameLength = 4;
inline constexpr std::size_t kMaxNameLength = 35;

// The 130 commands, ordered by name length and then by name.
std::span<const CommandSpec> command_specs();

// The shell's own services granted to pages ("plugin:event|listen", ...).
std::span<const CommandSpec> shell_service_grants();

// The access check: true when `name` (exactly) is granted to the window labelled `window`.
bool acl_allows(std::string_view name, std::string_view window);

// "Command <name> not allowed by ACL" and "Command <name> not found".
std::string acl_refusal(std::string_view name);
std::string not_found(std::string_view name);

}  // namespace qev::app::commands

namespace qev::app::commands {
// The command of exactly this name, or null; selects by length first and
// compares only with the names of that length, allocating nothing.
const CommandSpec* find_command(std::string_view name);
}  // namespace qev::app::commands
