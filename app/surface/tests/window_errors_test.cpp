// The pop-up windows' error entries in the snapshot's error list.
#include <gtest/gtest.h>

#include <limits>

#include "fake_shell.hpp"
#include "qev/app/surface/window_errors.hpp"

namespace qev::app::surface {
namespace {

forms::ErrorEntry entry(std::string id, std::string text) {
  return forms::ErrorEntry{std::move(id), forms::ErrorClass::Feature, forms::ErrorArea::App,
                           std::move(text), std::nullopt};
}

std::vector<std::string> ids(const state::AppSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.errors) out.push_back(e.id + "=" + e.text);
  return out;
}

TEST(WindowErrors, EntriesFollowEachRunAndEmitOnlyOnChange) {
  Runtime rt{1};
  testing::MapEnv env;
  App app(rt, env);
  auto first = state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{});
  first.errors = {entry("audio:input", "a"), entry("pill-window", "old"), entry("camera", "c")};
  auto state = std::make_shared<state::AppState>(first);
  app.managed().manage(state);
  const auto r0 = state->snapshot().revision;

  // Replaced: the others keep their order, the entry moves to the end.
  EXPECT_TRUE(window_errors::set(app, window_errors::kPillWindow, "Das Anruffenster fehlt."));
  EXPECT_EQ(ids(state->snapshot()),
            (std::vector<std::string>{"audio:input=a", "camera=c",
                                      "pill-window=Das Anruffenster fehlt."}));
  // The same text again: nothing changes, nothing is emitted.
  EXPECT_FALSE(window_errors::set(app, window_errors::kPillWindow, "Das Anruffenster fehlt."));
  EXPECT_EQ(state->snapshot().revision, r0 + 1);
  // Success removes it; success without an entry changes nothing.
  EXPECT_TRUE(window_errors::set(app, window_errors::kPillWindow, std::nullopt));
  EXPECT_FALSE(window_errors::set(app, window_errors::kKnockWindow, std::nullopt));
  EXPECT_EQ(ids(state->snapshot()), (std::vector<std::string>{"audio:input=a", "camera=c"}));
  EXPECT_EQ(state->snapshot().revision, r0 + 2);
  // A page that never reported: its window's entry says so, once.
  EXPECT_TRUE(
      window_errors::set(app, window_errors::kKnockWindow, "Das Klopffenster meldete sich nicht."));
  EXPECT_EQ(state->snapshot().errors.back(),
            entry("knock-window", "Das Klopffenster meldete sich nicht."));

  // At the largest revision an update keeps it.
  auto last = state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{});
  last.revision = std::numeric_limits<std::uint64_t>::max();
  state::AppState full(last);
  EXPECT_EQ(window_errors::update(full, window_errors::kControlToast, "x").revision,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qev::app::surface
