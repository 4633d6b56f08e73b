// Commands on the local participant: the announced display name and the
// microphone hold shared by muting and customizing.
#include <algorithm>

#include "fixture.hpp"
#include "qev/log/capture.hpp"

namespace qev::engine::testing {
namespace {

TEST(DisplayNameCommand, AnnouncesTheNormalizedName) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> table{
      {"  Ada  ", "Ada"},
      {"", "Guest"},
      {"   ", "Guest"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& [given, announced] : table) f.handle().send(cmd::SetDisplayName{given});
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == table.size(); }));
  const auto keys = crypto::RoomKeys::derive(kSecret);
  const auto sent = f.client()->sent();
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto opened = crypto::open_display_name(sent[i].displayName, keys.seal_key, sent[i].id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, table[i].second) << table[i].first;
  }
}

// A presence update the client refuses (a closed client) is dropped with a
// debug line; the next change or the renewed client announces again.
TEST(DisplayNameCommand, ARefusedPresenceUpdateIsLoggedAtDebug) {
  Fixture f;
  log::Capture capture;
  {
    std::lock_guard lock(f.client()->mu);
    f.client()->refuse_participant = SignalingError::of(signal::SignalingErrorKind::Closed);
  }
  f.handle().send(cmd::SetDisplayName{"Ada"});
  ASSERT_TRUE(eventually(
      [&] { return capture.contains_message("the presence update could not be queued"); }));
  const auto lines = capture.events_for("qev_engine::session");
  const auto line = std::find_if(lines.begin(), lines.end(), [](const log::CapturedEvent& e) {
    return e.message == "the presence update could not be queued";
  });
  ASSERT_NE(line, lines.end());
  EXPECT_EQ(line->level, log::Level::Debug);
  EXPECT_TRUE(f.client()->sent().empty());
}

TEST(MicrophoneHold, MutingWhileCustomizingTakesNoSecondHoldAndUnmutingReleasesIt) {
  Fixture f;
  auto word = [&] { return f.handle().local_media()->audio().mic_hold.word(); };
  auto turn_done = [&](const std::string& marker) {
    f.handle().send(cmd::SetDisplayName{marker});
    return f.events->view_where([&](const SessionView& v) { return v.own_name == marker; }) != nullptr;
  };
  f.handle().send(cmd::SetCustomizing{true});
  f.handle().send(cmd::SetMuted{true});
  f.handle().send(cmd::SetCustomizing{false});
  ASSERT_TRUE(turn_done("one"));
  EXPECT_EQ(word(), (1ull << 32) | 1);  // one hold, still held while muted
  f.handle().send(cmd::SetMuted{false});
  ASSERT_TRUE(turn_done("two"));
  EXPECT_EQ(word(), (1ull << 32) | 0);
}

}  // namespace
}  // namespace qev::engine::testing
