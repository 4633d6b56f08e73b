// The command table as the access list and the dispatch table.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qev/app/commands/table.hpp"

namespace qev::app::commands {
namespace {

// Written out again rather than taken from the table, so a label changed there makes the tests
// below fail.
const char* const kLabels[] = {"panel", "pill", "share", "settings", "control-toast", "overlay", "knock"};

// Pins the totals, so adding, removing or granting a command means changing the numbers here on
// purpose.
TEST(CommandTable, CountsKindsAndNames) {
  const auto specs = command_specs();
  ASSERT_EQ(specs.size(), 130u);
  std::set<std::string_view> names;
  std::set<std::string_view> inline_names;
  std::size_t granted = 0;
  for (const auto& c : specs) {
    names.insert(c.name);
    if (c.kind == Kind::Inline) inline_names.insert(c.name);
    if (c.windows != kNoWindow) ++granted;
    // With only lower-case letters and underscores, a command can never equal a "plugin:" name of
    // the shell services.
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(),
                            [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }))
        << c.name;
    // Comparing addresses proves that the length index reaches this very entry. For a name listed
    // twice the lookup would return the first one, and the second would fail here.
    EXPECT_EQ(find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(names.size(), 130u) << "a name is listed twice";
  // Eight of the 130 commands are granted to no window, which leaves 122. Five of the nine shell
  // services have a grant, hence 127 below.
  EXPECT_EQ(granted, 122u);
  const auto services = shell_service_grants();
  EXPECT_EQ(granted + std::count_if(services.begin(), services.end(),
                                    [](const CommandSpec& c) { return c.windows != kNoWindow; }),
            127u);
  const std::set<std::string_view> expected_inline = {
      "acknowledge_masked", "frame_resize", "frame_unsubscribe", "get_snapshot",
      "open_accessibility_privacy_settings", "open_calendar_privacy_settings",
      "open_microphone_privacy_settings", "open_screen_privacy_settings", "ovidra_consent",
      "quick_invoke_status", "system_access_status", "whats_new_from_native"};
  EXPECT_EQ(inline_names, expected_inline);
}

TEST(CommandTable, GrantsPerWindow) {
  // How many commands each window may call, counted from the grant table by hand.
  const std::pair<const char*, std::size_t> counts[] = {
      {"panel", 35 + 15 + 5 + 1 + 1 + 1 + 1},
      {"settings", 20 + 15 + 1 + 1 + 1 + 1},
      {"pill", 14 + 8 + 5 + 3 + 1 + 1 + 1 + 1 + 1},
      {"share", 14 + 7 + 5 + 4 + 3 + 1 + 1},
      {"control-toast", 3 + 1},
      {"overlay", 4 + 3 + 1 + 1},
      {"knock", 2 + 1}};
  for (const auto& [label, count] : counts) {
    std::size_t n = 0;
    // Only the commands are walked, so grants of shell services do not enter these counts.
    for (const auto& c : command_specs()) n += acl_allows(c.name, label) ? 1 : 0;
    EXPECT_EQ(n, count) << label;
  }
}

TEST(CommandTable, AccessChecksAreExact) {
  struct Case {
    const char* name;
    const char* window;
    bool allowed;
  };
  // The near misses cover both sides of the lookup: "abc" is one character below the shortest
  // length, the alphabet string has 36, one above the longest, and "join " has a valid length but
  // matches nothing in its group.
  const Case cases[] = {
      {"join", "panel", true},
      {"join", "settings", false},
      {"Join", "panel", false},
      {"join ", "panel", false},
      {"join", "Panel", false},
      {"join", "", false},
      {"stroke_points", "overlay", true},
      {"pointer_move", "overlay", true},
      {"send_chat", "overlay", false},
      {"update_settings", "settings", true},
      {"update_settings", "panel", false},
      {"", "panel", false},
      {"abc", "panel", false},
      {"abcdefghijklmnopqrstuvwxyzabcdefghij", "panel", false},
      {"plugin:event|listen", "overlay", true},
      {"plugin:event|emit", "share", false},
      {"plugin:clipboard-manager|write_text", "share", true},
      {"plugin:clipboard-manager|write_text", "panel", false},
      {"plugin:window|close", "panel", false},
      {"set_share_quality", "share", true},
      {"set_share_quality", "pill", false},
      {"set_share_quality", "settings", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl_allows(c.name, c.window), c.allowed) << c.name << " from " << c.window;
  for (const char* label : kLabels) {
    EXPECT_TRUE(acl_allows("get_snapshot", label)) << label;
    for (const char* refused :
         {"acknowledge_masked", "pause_share", "retry_signaling", "reveal_path", "set_camera_mode",
          "set_muted", "start_share", "stop_share"}) {
      // A refusal alone would also be the result for an unknown name, so the next check shows that
      // the command is in the table and is withheld by its empty window set.
      EXPECT_FALSE(acl_allows(refused, label)) << refused << " from " << label;
      EXPECT_NE(find_command(refused), nullptr) << refused;
    }
  }
}

TEST(CommandTable, Texts) {
  EXPECT_EQ(acl_refusal("join"), "Command join not allowed by ACL");
  EXPECT_EQ(not_found("join"), "Command join not found");
  for (const char* label : kLabels) {
    const auto w = window_from_label(label);
    ASSERT_TRUE(w) << label;
    // Going from label to window and back must give the same text, which fails if two labels share
    // a window.
    EXPECT_EQ(window_label(*w), label);
  }
  // The label is spelled with a hyphen; the underscore form used in command names is not accepted.
  EXPECT_FALSE(window_from_label("control_toast"));
}

}  // namespace
}  // namespace qev::app::commands
