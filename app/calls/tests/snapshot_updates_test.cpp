// The error board and the call service's snapshot updates, on a real
// application state; the board as the windows receive it.
#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"
#include "qev/app/calls/snapshot_updates.hpp"

namespace qev::app::calls {
namespace {

using forms::ErrorArea;
using forms::ErrorClass;

// Flattens the error list to "id=text" pairs separated by single spaces, in board order. One
// string comparison thus checks order, duplicates and texts together; an empty board gives an
// empty string.
std::string board(const state::AppSnapshot& s) {
  std::string out;
  for (const auto& e : s.errors) out += (out.empty() ? "" : " ") + e.id + "=" + e.text;
  return out;
}

// The class defaults to Feature, and the area and peer id stay at their defaults, since the board
// is compared by id and text only.
forms::ErrorEntry entry(std::string id, std::string text, ErrorClass c = ErrorClass::Feature) {
  forms::ErrorEntry e;
  e.id = std::move(id);
  e.text = std::move(text);
  e.error_class = c;
  return e;
}

// An entry with a known id is taken out and added again at the end, not changed in place: after a,
// b and c the board reads x first, then the camera entry with its new text.
TEST(ErrorBoard, UpsertReplacesAtTheEndAndTheControlToastIsOneEntry) {
  test::Fixture f(false);
  upsert_error(*f.state, entry("feature:camera", "a"));
  upsert_error(*f.state, entry("x", "b"));
  EXPECT_EQ(board(upsert_error(*f.state, entry("feature:camera", "c"))), "x=b feature:camera=c");

  // The toast has a fixed id, so "zwei" replaces "eins" and does not stand beside it.
  snapshot_update_control_toast(*f.state, "eins");
  const auto twice = snapshot_update_control_toast(*f.state, "zwei");
  EXPECT_EQ(board(twice), "x=b feature:camera=c control-toast=zwei");
  EXPECT_EQ(
      test::section_json([&](auto& w) {
        // Picks out the last entry as a list of its own. The parentheses matter: with braces, the
        // deduced type would be a vector of two iterators.
        forms::write_errors(w, std::vector(twice.errors.end() - 1, twice.errors.end()));
      }),
      R"({"errors":[{"id":"control-toast","class":"feature","area":"app","text":"zwei","peerId":null}]})");
  // No text means that the toast is removed; the other entries keep their order.
  EXPECT_EQ(board(snapshot_update_control_toast(*f.state, std::nullopt)), "x=b feature:camera=c");
}

// The second call finds the entry already there and adds nothing, but still counts as an update,
// hence two revision steps for one entry.
TEST(ErrorBoard, AudioShutdownIsAddedOnceAndTheRevisionRisesEveryTime) {
  test::Fixture f(false);
  const auto r0 = f.state->snapshot().revision;
  add_audio_shutdown_error(*f.state);
  const auto s = add_audio_shutdown_error(*f.state);
  EXPECT_EQ(s.revision, r0 + 2);
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_errors(w, s.errors); }),
      R"({"errors":[{"id":"audio:shutdown","class":"feature","area":"audio",)"
      R"("text":"Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.","peerId":null}]})");

  // The report emits the snapshot each time; the entry stays single.
  report_audio_shutdown_failure(f.app);
  // Two reports give two emitted snapshots. The direct calls above changed the state without
  // emitting, so they are not among those seen.
  report_audio_shutdown_failure(f.app);
  const auto seen = f.recorder->seen();
  // Has to stop the test on a mismatch, because back() on an empty list is undefined.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back().errors.size(), 1u);
}

// Fills the state with things that belong to the call and things that do not, ends the call and
// checks which side each one falls on. A shutdown error must be on the board whether it was there
// before or arises from the failed release now.
TEST(ErrorBoard, TheEndOfACallKeepsWhatOutlivesIt) {
  struct Case {
    const char* name;
    bool had_shutdown, release_failed;
  };
  const Case cases[] = {
      {"only the first control:release is kept", false, false},
      {"an earlier audio:shutdown stays", true, false},
      {"a failed audio release adds audio:shutdown", false, true},
  };
  for (const auto& [name, had_shutdown, release_failed] : cases) {
    // The second argument is the starting revision: 40, then 41 after the set-up below and 42
    // after the reset.
    test::Fixture f(false, 40);
    f.state->update([&](state::AppSnapshot& s) {
      s.call_generation = "7";
      s.join.state = forms::JoinState::InCall;
      s.me.id = "me";
      s.door.enabled = true;
      s.contacts.items.push_back({"c1", "Carl", std::nullopt, 0, std::nullopt, 2});
      s.devices.permissions.microphone = forms::PermissionState::Granted;
      s.chat.unread = 3;
      s.transfers.push_back({});
      s.recording_consent = forms::RecordingConsentSnapshot{};
      s.meeting_recordings.push_back({.id = "m1"});
      // Of these four only the first "control:release" survives; the second, with the same id, is
      // dropped along with the peer and camera entries.
      s.errors = {entry("peer:p", "p", ErrorClass::Peer), entry("control:release", "r"),
                  entry("control:release", "r2"), entry("feature:camera", "k")};
      if (had_shutdown)
        s.errors.insert(s.errors.begin(), entry("audio:shutdown", std::string(kAudioShutdownText)));
    });
    // The failure is passed on as the join error and its key, so the idle view can still tell why
    // the call ended.
    const auto s = reset_view_after_call(*f.state, failure_user_text(engine::Failure::room_full()),
                                         release_failed);
    // The audio entry comes first in both cases, whether it was kept or newly added.
    const std::string want =
        had_shutdown || release_failed
            ? "audio:shutdown=" + std::string(kAudioShutdownText) + " control:release=r"
            : "control:release=r";
    EXPECT_EQ(board(s), want) << name;
    EXPECT_EQ(s.revision, 42u) << "kept (41 after the set-up), then raised once";
    EXPECT_EQ(s.call_generation, "0");
    EXPECT_EQ(s.join.state, forms::JoinState::Idle);
    EXPECT_EQ(s.join.error, "Der Raum ist voll (höchstens fünf Teilnehmer).");
    EXPECT_EQ(s.join.error_code, "err.roomFull");
    // From here to the recordings: state that is independent of the call and must not be lost when
    // it ends.
    EXPECT_TRUE(s.door.enabled);
    EXPECT_EQ(s.contacts.items.size(), 1u);
    EXPECT_EQ(s.devices.permissions.microphone, forms::PermissionState::Granted);
    EXPECT_EQ(s.meeting_recordings.size(), 1u);
    // From here on: state of the call itself, back to its empty form so that nothing shows up in
    // the next call.
    EXPECT_EQ(s.me.id, "");
    EXPECT_EQ(s.chat, forms::ChatSnapshot{});
    EXPECT_TRUE(s.transfers.empty());
    EXPECT_FALSE(s.recording_consent.has_value());
  }
}

// Starts one below the maximum. The first update reaches it and the second stays there; wrapping
// round to 0 would make a newer snapshot look older than the last one.
TEST(SnapshotUpdates, RevisionStaysAtItsLargestValue) {
  test::Fixture f(false, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(snapshot_close_reactions(*f.state).revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(upsert_error(*f.state, entry("a", "b")).revision,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(SnapshotUpdates, BeginJoinViewWithAndWithoutACode) {
  test::Fixture f(false);
  const auto code = core::InviteCode::generate().value();
  // Leftovers from an earlier attempt. Starting a join must clear them, with the error key as the
  // one exception.
  f.state->update([](state::AppSnapshot& s) {
    s.join.error = "alt";
    s.join.error_code = "err.keep";
    s.join.waiting_for = "W";
    s.join.door_challenge_failed = true;
    s.recording_consent = forms::RecordingConsentSnapshot{};
    s.door.incoming = forms::KnockEntry{};
  });
  auto s = begin_join_view(*f.state, "12", code, "app.qev.desktop");
  EXPECT_EQ(s.call_generation, "12");
  EXPECT_EQ(s.join.state, forms::JoinState::Joining);
  EXPECT_FALSE(s.join.error.has_value());
  EXPECT_EQ(s.join.error_code, "err.keep") << "the key stays as it was";
  EXPECT_EQ(s.join.code, code.grouped());
  // The link scheme depends on the identifier passed in: this one gives "qev", while "dev.build"
  // further down gives "qev-dev".
  EXPECT_EQ(s.join.link, "qev://room/" + code.grouped());
  EXPECT_FALSE(s.join.waiting_for || s.join.door_challenge_failed || s.recording_consent ||
               s.door.incoming);
  EXPECT_EQ(s.status.connection, forms::ConnectionKind::Connecting);

  // Runs on the state left by the first join, so it also shows that the earlier code and link are
  // removed, not carried over.
  s = begin_join_view(*f.state, "13", std::nullopt, "app.qev.desktop");
  EXPECT_FALSE(s.join.code || s.join.link);
  EXPECT_EQ(snapshot_set_adhoc_link(*f.state, code, "dev.build").join.link,
            "qev-dev://room/" + code.grouped());
}

TEST(SnapshotUpdates, ReactionsIdentityPermissions) {
  test::Fixture f(false);
  f.state->update([](state::AppSnapshot& s) { s.chat.open = true; });
  // The window argument counts only when opening, so the Share passed here is ignored. Opening
  // also closes the chat, which closing leaves alone.
  auto s = snapshot_set_reactions_open(*f.state, false, forms::ReactionsWindow::Share);
  EXPECT_EQ(s.reactions.window, forms::ReactionsWindow::Pill) << "closing leaves the window";
  EXPECT_TRUE(s.chat.open) << "closing leaves the chat";
  s = snapshot_set_reactions_open(*f.state, true, forms::ReactionsWindow::Share);
  EXPECT_TRUE(s.reactions.open);
  EXPECT_EQ(s.reactions.window, forms::ReactionsWindow::Share);
  EXPECT_FALSE(s.chat.open);

  // The second flag follows whether a value is present; the first is true either way.
  s = snapshot_set_call_identity(*f.state, std::nullopt);
  EXPECT_EQ(s.identity, (forms::IdentitySnapshot{true, false, std::nullopt}));
  s = snapshot_set_call_identity(*f.state, "h");
  EXPECT_EQ(s.identity, (forms::IdentitySnapshot{true, true, "h"}));
  EXPECT_EQ(snapshot_update_permissions(*f.state, forms::PermissionState::Denied)
                .devices.permissions.microphone,
            forms::PermissionState::Denied);
}

TEST(SnapshotUpdates, DoorChallengeAndContactFlags) {
  test::Fixture f(false);
  // Puts the state into a call with the own id "me", either alone or with a connected p1. The
  // roster is rebuilt each time, so flags set on p1 by an earlier step do not carry over.
  auto in_call = [&](forms::SignalingStatus signaling, bool alone) {
    f.state->update([&](state::AppSnapshot& s) {
      s.me.id = "me";
      s.join.state = forms::JoinState::InCall;
      s.signaling.state = signaling;
      s.roster.clear();
      if (!alone) {
        forms::ParticipantSnapshot p;
        p.id = "p1";
        p.state = forms::ParticipantState::Connected;
        s.roster.push_back(p);
      }
    });
  };
  in_call(forms::SignalingStatus::Connected, true);
  // The id must match the own id in the snapshot; a result that belongs to another call is turned
  // away.
  auto r = set_door_challenge_flags_update(*f.state, "other", true, false, false);
  EXPECT_FALSE(r.applied);
  r = set_door_challenge_flags_update(*f.state, "me", true, false, false);
  EXPECT_TRUE(r.applied && r.changed && r.snapshot.join.door_challenge_pending);
  // Repeating the same flags is accepted but reported as unchanged, which is what keeps the
  // emitting variant below quiet.
  r = set_door_challenge_flags_update(*f.state, "me", true, false, false);
  EXPECT_TRUE(r.applied && !r.changed);

  in_call(forms::SignalingStatus::Connected, false);
  EXPECT_FALSE(set_door_challenge_flags_update(*f.state, "me", false, true, false).applied)
      << "someone else is here";
  // The join is idle and p1 is still in the roster, so setting a flag would be refused here; with
  // all three false the update goes through.
  f.state->update([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  EXPECT_TRUE(set_door_challenge_flags_update(*f.state, "me", false, false, false).applied)
      << "clearing always applies";

  // Emitted only when a flag changed.
  const auto before = f.recorder->seen().size();
  // The flags are already down, so the call succeeds without emitting a snapshot.
  EXPECT_TRUE(set_door_challenge_flags(f.app, "me", false, false, false));
  EXPECT_EQ(f.recorder->seen().size(), before);

  // While signaling is not connected, the available flag is taken over but both offer flags are
  // held at false, although all three are passed as true.
  in_call(forms::SignalingStatus::Reconnecting, false);
  auto c = set_contact_flags_update(*f.state, "me", "p1", true, true, true);
  EXPECT_TRUE(c.found);
  EXPECT_TRUE(c.snapshot.roster[0].contact_available);
  EXPECT_FALSE(c.snapshot.roster[0].door_offer_requestable ||
               c.snapshot.roster[0].door_offer_pending);
  in_call(forms::SignalingStatus::Connected, false);
  // This update passes both offer flags on as given; making them exclude each other is the job of
  // the session view update.
  c = set_contact_flags_update(*f.state, "me", "p1", false, true, true);
  EXPECT_TRUE(c.snapshot.roster[0].door_offer_requestable &&
              c.snapshot.roster[0].door_offer_pending);
  // Both ids are checked: an unknown participant and an own id from another call each give found
  // as false.
  EXPECT_FALSE(set_contact_flags_update(*f.state, "me", "p9", true, true, true).found);
  EXPECT_FALSE(set_contact_flags_update(*f.state, "old-call", "p1", true, true, true).found);

  in_call(forms::SignalingStatus::Offline, false);
  auto p = set_door_challenge_pending_update(*f.state, "me", "p1", true);
  EXPECT_TRUE(p.found && p.snapshot.roster[0].door_challenge_pending)
      << "the signaling state is not consulted";
}

}  // namespace
}  // namespace qev::app::calls
