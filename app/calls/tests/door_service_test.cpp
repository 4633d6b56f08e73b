// The door service's state machine on a virtual clock with a fake door link
// whose call-back requests are recorded and whose close takes a chosen time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "qev/app/calls/door_service.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/invites.hpp"
#include "qev/app/commands/dispatch.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contact_chat/history.hpp"
#include "qev/app/contact_chat/service.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::calls {
namespace {

using namespace std::chrono_literals;
using forms::DoorState;
using S = forms::KnockCallbackStatus;

// Kept by the fixture and not by the link, so the record carries on when the door closes one link
// and opens the next. Tests fill script, and the open link hands it out on its next poll.
struct LinkLog {
  std::vector<std::pair<std::string, std::uint64_t>> requests;
  std::vector<std::pair<std::string, std::uint64_t>> cancels;
  std::vector<std::pair<std::string, bool>> announced;
  std::vector<std::string> opened;  // the addresses
  int closes = 0;
  std::vector<DoorOutcome> script;  // what the open link reports next
};

// Refers to the fixture's log, clock and delay without owning them, so a link must not outlive the
// fixture. Because the delay is a reference, a test can change it after the link was opened.
class FakeLink final : public DoorLink {
 public:
  FakeLink(LinkLog& log, engine::VirtualClock& clock, const std::chrono::nanoseconds& close_delay)
      : log_(log), clock_(clock), close_delay_(close_delay) {}
  bool request_callback(std::string_view visitor, std::uint64_t number) override {
    log_.requests.emplace_back(visitor, number);
    return true;
  }
  void cancel_callback(std::string_view visitor, std::uint64_t number) override {
    log_.cancels.emplace_back(visitor, number);
  }
  bool announce(std::string_view name, bool dnd) override {
    log_.announced.emplace_back(name, dnd);
    return true;
  }
  // Takes `close_delay` of virtual time, but no longer than the deadline.
  boost::asio::awaitable<bool> close(engine::MonotonicInstant deadline) override {
    ++log_.closes;
    const auto done = clock_.now() + close_delay_;
    // With a delay of 5s and a deadline 2s away the clock moves 2s and the close fails. With 100ms
    // it moves 100ms and succeeds. The clock moves inside the call, so the caller sees the time as
    // spent when it resumes.
    if (done > deadline) {
      clock_.advance(deadline - clock_.now());
      co_return false;
    }
    clock_.advance(close_delay_);
    co_return true;
  }
  // Nothing wakes the core here: the tests call pump() themselves through report().
  void set_wake(std::shared_ptr<async::Waker>) override {}
  // The exchange empties the script, so each outcome is delivered once.
  std::vector<DoorOutcome> poll() override { return std::exchange(log_.script, {}); }

 private:
  LinkLog& log_;
  engine::VirtualClock& clock_;
  const std::chrono::nanoseconds& close_delay_;  // the fixture's, changeable
};

// Wall time at which the virtual clock counts as zero. Times of receipt are this base plus the
// clock's milliseconds.
constexpr std::uint64_t kWallBase = 1'700'000'000'000;
constexpr std::string_view kRoom = "ABCD-EFGH-JKMN-PQRS-TVWX";

// Drives a DoorCore directly, without the service task around it. Nothing happens by itself: a
// change to the snapshot takes effect when the test calls sync(), retry() or pause(), link
// outcomes when it calls report(), and deadlines when it calls advance(). The core is the last
// member and so is destroyed first, while the log and the clock its callbacks use still exist.
struct Door : ::testing::Test {
  Door() {
    set([](state::AppSnapshot& s) {
      s.door.enabled = true;
      s.settings.profile.display_name = "Ada";
    });
    DoorDeps deps;
    deps.clock = clock;
    deps.wall_base_ms = kWallBase;
    deps.open = [this](std::string_view url, const core::InviteCode&, std::string_view,
                       bool) -> std::unique_ptr<DoorLink> {
      log.opened.emplace_back(url);
      return std::make_unique<FakeLink>(log, *clock, close_delay);
    };
    deps.load_room =
        [this]() -> tavro::support::Result<std::optional<core::InviteCode>, std::string> {
      // Counted before the failure check, so failed loads count as well.
      ++loads;
      if (!room_ok) return tavro::support::Err(std::string(kPersonalRoomUnreadable));
      return std::optional(core::InviteCode::from_link_or_code(valid_code()).value());
    };
    // Each knock gets a new id, which lets tests tell a repeated knock from the one it replaced.
    deps.make_id = [this] { return "knock-" + std::to_string(++ids); };
    door.emplace(f.app, std::move(deps));
  }
  static std::string valid_code() { return core::InviteCode::generate().value().grouped(); }
  void set(const std::function<void(state::AppSnapshot&)>& change) { f.state->update(change); }
  state::AppSnapshot snap() { return f.state->snapshot(); }
  template <class T>
  T run(boost::asio::awaitable<T> step) {
    return f.run(std::move(step));
  }
  PauseReply pause(std::string generation) {
    // The lambda captures nothing and takes the generation by value: a coroutine keeps its
    // parameters in its own frame, while captures would stay in the lambda object.
    auto wrapped = [](DoorCore& d,
                      std::string g) -> boost::asio::awaitable<std::optional<PauseReply>> {
      co_return co_await d.pause_for_join(std::move(g));
    };
    return *run(wrapped(*door, std::move(generation)));
  }
  // What the link reports, taken as the service loop takes it.
  void report(DoorOutcome o) {
    // The outcome has to be in the script before the pump, since pump() takes what the open link's
    // poll() returns at that moment. Without an open link there is nothing to poll, so sync()
    // comes first in each test.
    log.script.push_back(std::move(o));
    door->pump();
  }
  // Opens the door and lets the link report that it listens.
  void listen() {
    run(door->sync());
    report(door_outcome::Status{DoorState::Listening});
  }
  void knock(std::string participant, std::string name, std::optional<std::string> identity = {}) {
    report(door_outcome::Visitors{
        {DoorVisitor{std::move(participant), std::move(identity), std::move(name), 1}}});
  }
  // A knock left to ring until it is missed.
  void missed_knock(std::string participant, std::string name,
                    std::optional<std::string> identity = {}) {
    knock(std::move(participant), std::move(name), std::move(identity));
    // Exactly the ring time, so the knock falls due in this step and moves to the missed ones.
    advance(25s);
  }
  // Advances the clock and handles what fell due, as the service loop does.
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    // A deadline equal to the current time counts as due. The handler runs at most once per call,
    // so a test that expects two deadlines to pass one after the other has to advance twice.
    if (auto next = door->next_deadline(); next && *next <= clock->now()) door->on_deadlines();
  }
  std::vector<std::string> missed_names() {
    std::vector<std::string> out;
    for (const auto& k : snap().door.missed) out.push_back(k.name);
    return out;
  }

  calls::test::Fixture f{false};
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  LinkLog log;
  // Well below the two seconds the core allows for a close, so closing succeeds unless a test
  // raises it.
  std::chrono::nanoseconds close_delay = 100ms;
  bool room_ok = true;
  int loads = 0;
  int ids = 0;
  std::optional<DoorCore> door;
};

TEST_F(Door, KnockRingsAndIsMissedAfterTwentyFiveSeconds) {
  listen();
  EXPECT_EQ(snap().door.state, DoorState::Listening);
  // Moves the clock off zero before the knock, so that base and arrival time can be told apart in
  // received_at.
  clock->advance(1500ms);
  knock("p1", "Bo");
  auto in = snap().door.incoming;
  ASSERT_TRUE(in);
  EXPECT_EQ(in->name, "Bo");
  EXPECT_EQ(in->received_at, kWallBase + 1500);  // from the base, not read again
  ASSERT_TRUE(door->next_deadline());
  EXPECT_EQ(*door->next_deadline(), clock->now() + 25s);
  // 24s leaves the knock one second short of its deadline, and the next second reaches it exactly.
  advance(24s);
  EXPECT_TRUE(snap().door.incoming);
  advance(1s);
  EXPECT_FALSE(snap().door.incoming);
  EXPECT_EQ(missed_names(), std::vector<std::string>{"Bo"});
  // The missed entry keeps the time of arrival, 1500 ms after the base, and not the time the ring
  // ran out at 26'500 ms.
  EXPECT_EQ(snap().door.missed[0].received_at, kWallBase + 1500);
}

TEST_F(Door, DoNotDisturbHidesTheKnockAndMissesIt) {
  listen();
  knock("p1", "Bo");
  ASSERT_TRUE(snap().door.incoming);
  // Switched on: the ringing knock is missed at once, no window rings.
  set([](state::AppSnapshot& s) { s.door.do_not_disturb = true; });
  // The flag in the snapshot does not move a ringing knock by itself. This call does, and it has
  // to follow the change.
  door->miss_incoming();
  EXPECT_FALSE(snap().door.incoming);
  EXPECT_EQ(missed_names(), std::vector<std::string>{"Bo"});
  // A knock during do-not-disturb is never shown and is missed after its ring.
  knock("p2", "Cy");
  // The core still holds the knock in its book and lets its ring run, but leaves it out of the
  // snapshot. Taking it is refused even with the right id, because nobody was shown it.
  EXPECT_FALSE(snap().door.incoming);
  EXPECT_FALSE(door->take_incoming(door->book().incoming->id));
  EXPECT_EQ(missed_names(), std::vector<std::string>{"Bo"});
  advance(25s);
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"Cy", "Bo"}));
}

TEST_F(Door, MissedKnocksAreFiveNewestFirstOnePerVisitor) {
  listen();
  // Each round lets the ring run out before the next visitor knocks, so the entries pile up in
  // order and the sixth pushes out V1.
  for (int i = 1; i <= 6; ++i) missed_knock("p" + std::to_string(i), "V" + std::to_string(i));
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"V6", "V5", "V4", "V3", "V2"}));
  // The same visitor again replaces its older entry.
  missed_knock("p4", "V4 again");
  // p4 is matched by its participant id although the name changed. Its old entry goes and the new
  // one moves to the front, so the number stays at five and V2 is kept.
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"V4 again", "V6", "V5", "V3", "V2"}));
}

TEST_F(Door, AVisitorsChosenNameNeverDisplacesAnotherPersonsKnock) {
  listen();
  // Two strangers under the default name are two knocks.
  missed_knock("g1", "Guest");
  missed_knock("g2", "Guest");
  // Without a proved identity the participant id tells visitors apart, so g1 and g2 both stay.
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"Guest", "Guest"}));
  // A contact proved its identity; an impostor borrows its name.
  missed_knock("c1", "Carol", "carol-identity");
  const auto carol = snap().door.missed[0].id;
  missed_knock("x1", "Carol");
  ASSERT_EQ(snap().door.missed.size(), 4u);
  // The impostor's entry is in front at index 0 and the contact's older entry has moved to index 1
  // instead of being replaced.
  EXPECT_EQ(snap().door.missed[1].id, carol);
  // The contact knocking again from a new participant id is one person.
  missed_knock("c2", "Carol", "carol-identity");
  // c2 carries the identity of c1 and replaces that entry. If the participant id alone counted
  // there would be five.
  EXPECT_EQ(snap().door.missed.size(), 4u);
}

TEST_F(Door, ARingingKnockReplacedOrPausedForAJoinBecomesMissed) {
  listen();
  knock("p1", "Bo");
  knock("p2", "Cy");
  EXPECT_EQ(snap().door.incoming->name, "Cy");
  // Just one knock rings at a time: Cy takes the place, and Bo counts as missed without waiting
  // for his 25s.
  EXPECT_EQ(missed_names(), std::vector<std::string>{"Bo"});
  set([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::Joining;
    s.call_generation = "7";
  });
  // The pause closes the link, so Cy could not be answered any more and joins the missed ones in
  // front of Bo.
  ASSERT_TRUE(pause("7"));
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"Cy", "Bo"}));
}

// The visitor who rings knocking again is still the one knock: the new knock
// rings in its place and no missed entry shows the same person twice.
TEST_F(Door, ARepeatedKnockOfTheRingingVisitorReplacesItWithoutAMissedEntry) {
  listen();
  knock("p1", "Bo");
  const auto first = snap().door.incoming->id;
  knock("p1", "Bo");
  ASSERT_TRUE(snap().door.incoming);
  // The new id proves that the second knock replaced the first. Anything still holding the old id
  // now refers to a knock that has gone.
  EXPECT_NE(snap().door.incoming->id, first);
  EXPECT_TRUE(missed_names().empty());
  // A contact knocking again from a new participant id is the same person.
  knock("c1", "Carol", "carol-identity");
  knock("c2", "Carol", "carol-identity");
  EXPECT_EQ(snap().door.incoming->name, "Carol");
  // Carol's first knock replaced Bo, a different visitor, so he is missed. Her second replaced her
  // own and added nothing.
  EXPECT_EQ(missed_names(), std::vector<std::string>{"Bo"});
  // Its ring starts again with the repeated knock.
  advance(25s);
  EXPECT_EQ(missed_names(), (std::vector<std::string>{"Carol", "Bo"}));
}

// Each row after the first drops the strongest remaining reason, which shows the order: a running
// request beats an offer, an offer beats a refusal, and with none of them the status is Idle.
TEST(KnockBookEntry, CallbackStatusPrecedence) {
  struct Case {
    bool requested, offered, refused;
    S want;
  };
  for (auto c : {Case{true, true, true, S::Pending}, Case{false, true, true, S::Available},
                 Case{false, false, true, S::Unavailable}, Case{false, false, false, S::Idle}}) {
    KnockBook book(0);
    Knock k{"k", "p", {}, "Bo", 0, 0};
    if (c.requested) book.callback = CallbackRequest{"k", 0, 1, {}};
    if (c.offered) book.offers["k"] = "code";
    if (c.refused) book.unavailable.insert("k");
    EXPECT_EQ(book.entry(k).callback_status, c.want);
  }
  // receivedAt saturates instead of wrapping.
  KnockBook late(UINT64_MAX - 1);
  // The knock arrived 5'000'000 ns, so 5 ms, after the base. UINT64_MAX - 1 + 5 would wrap round
  // to 3, and the entry has to show UINT64_MAX.
  EXPECT_EQ(late.entry(Knock{"k", "p", {}, "Bo", 0, 5'000'000}).received_at, UINT64_MAX);
}

TEST_F(Door, CallbackRequestGetsAnOfferOrRunsOutAfter120Seconds) {
  listen();
  knock("p1", "Bo");
  // Still ringing: not a missed knock yet.
  EXPECT_EQ(door->request_callback(snap().door.incoming->id).error(), kKnockStale);
  advance(25s);
  const auto id = snap().door.missed[0].id;
  ASSERT_TRUE(door->request_callback(id));
  // The log shows the visitor's participant id and the request number, which starts at 1. The
  // knock's own id stays on this side.
  EXPECT_EQ(log.requests, (std::vector<std::pair<std::string, std::uint64_t>>{{"p1", 1}}));
  EXPECT_EQ(snap().door.missed[0].callback_status, S::Pending);
  // One request at a time for a knock: asking again while it is pending neither restarts the 120s
  // nor uses up a number.
  EXPECT_EQ(door->request_callback(id).error(), kCallbackRunning);
  // Answers with another number or from another visitor are ignored.
  report(door_outcome::Offer{"p1", 9, valid_code()});
  report(door_outcome::Offer{"p9", 1, valid_code()});
  EXPECT_EQ(snap().door.missed[0].callback_status, S::Pending);
  // 119s stays inside the window and the next second ends it. The knock remains in the list as
  // Unavailable and may be asked about again.
  advance(119s);
  EXPECT_EQ(snap().door.missed[0].callback_status, S::Pending);
  advance(1s);
  EXPECT_EQ(snap().door.missed[0].callback_status, S::Unavailable);
  // A second request gets number 2 and its offer makes the call-back available.
  ASSERT_TRUE(door->request_callback(id));
  const auto code = valid_code();
  // The offer has to carry number 2. By the number the core can tell it from a late answer to the
  // request that ran out, which had number 1.
  report(door_outcome::Offer{"p1", 2, code});
  EXPECT_EQ(snap().door.missed[0].callback_status, S::Available);
  // With an offer in hand a further request is refused, so the code already received is not lost
  // to a new round.
  EXPECT_EQ(door->request_callback(id).error(), kCallbackOffered);
  auto offered = door->callback_offer(id);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered.value().grouped(), code);
  // Clearing the knock drops its offer.
  door->clear_missed(id);
  EXPECT_EQ(door->callback_offer(id).error(), kNoCallbackOffer);
}

TEST_F(Door, AnOfferThatIsNoInviteCodeIsRefusedWithTheJoinText) {
  listen();
  knock("p1", "Bo");
  advance(25s);
  const auto id = snap().door.missed[0].id;
  ASSERT_TRUE(door->request_callback(id));
  report(door_outcome::Offer{"p1", 1, "https://elsewhere.example/?x=1"});
  auto offered = door->callback_offer(id);
  ASSERT_FALSE(offered);
  auto parsed = core::InviteCode::from_link_or_code("https://elsewhere.example/?x=1");
  // The error is the parser's and not kNoCallbackOffer: the text was stored as it came and is
  // parsed when someone asks for the offer. The user then reads the same words as for a bad link
  // typed in by hand.
  EXPECT_EQ(offered.error(), join_error_text(static_cast<std::size_t>(parsed.error().kind)));
}

TEST_F(Door, CallbackIsRefusedUnlessTheDoorListens) {
  // No Listening status is reported after this, so the door has a link but stays in Connecting. A
  // knock is still recorded in that state, while a call-back request is not sent.
  run(door->sync());  // connecting
  missed_knock("p1", "Bo");
  ASSERT_EQ(snap().door.missed.size(), 1u);
  EXPECT_EQ(door->request_callback(snap().door.missed[0].id).error(), kVisitorGone);
}

TEST_F(Door, PauseForJoinChecksTheGenerationAndLeasesTheRoom) {
  listen();
  // Not joining, or another attempt: refused, the door stays open.
  EXPECT_EQ(pause("3").error(), kJoinAborted);
  set([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::Joining;
    s.call_generation = "4";
  });
  EXPECT_EQ(pause("3").error(), kJoinAborted);
  EXPECT_TRUE(door->has_link());
  auto reply = pause("4");
  ASSERT_TRUE(reply);
  // The reply has two layers. The outer one says whether the pause was allowed, the inner one
  // whether there was a room to hand over.
  ASSERT_TRUE(reply.value());
  EXPECT_EQ(reply.value()->signaling_url, snap().settings.signaling.url);
  // The fake close moved the clock by 100ms during the pause, so this equality also shows that the
  // 65s count from the end of the close and not from its start.
  EXPECT_EQ(reply.value()->deadline, clock->now() + 65s);
  EXPECT_FALSE(door->has_link());
  EXPECT_EQ(snap().door.state, DoorState::Paused);
  // The join ends: the door opens again without a retry.
  set([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  // A pause leaves no error behind, so the ordinary sync is enough to open the door again. After
  // an error it would take retry().
  run(door->sync());
  EXPECT_TRUE(door->has_link());
  EXPECT_EQ(snap().door.state, DoorState::Connecting);
}

TEST_F(Door, ASwitchedOffDoorStaysOffThroughAJoin) {
  set([](state::AppSnapshot& s) {
    s.door.enabled = false;
    s.join.state = forms::JoinState::Joining;
    s.call_generation = "1";
  });
  // A switched-off door has nothing to close, but the join must still be able to go on: the pause
  // succeeds with an empty lease.
  auto reply = pause("1");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply.value());  // no room to lease
  EXPECT_EQ(snap().door.state, DoorState::Disabled);
}

TEST_F(Door, ACloseThatTakesLongerThanTwoSecondsLeavesTheDoorOfflineUntilRetry) {
  listen();
  // Set after the link was opened, which works because the link reads the fixture's delay by
  // reference.
  close_delay = 5s;
  set([](state::AppSnapshot& s) { s.door.enabled = false; });
  const auto before = clock->now();
  run(door->sync());
  // The core passes a deadline of two seconds and goes on when it is reached. It does not wait out
  // the 5s.
  EXPECT_EQ(clock->now() - before, 2s);
  EXPECT_EQ(snap().door.state, DoorState::Offline);
  EXPECT_EQ(snap().door.error, std::string(kDoorCloseFailed));
  set([](state::AppSnapshot& s) { s.door.enabled = true; });
  // Switching the door on again is not enough. The failed close keeps its error, and sync() opens
  // no second link while that error stands.
  run(door->sync());
  EXPECT_EQ(snap().door.error, std::string(kDoorCloseFailed));
  EXPECT_EQ(log.opened.size(), 1u);
  close_delay = 100ms;
  // retry() clears the error first and then opens, so the second address appears in the log here.
  run(door->retry());
  EXPECT_EQ(snap().door.error, std::nullopt);
  EXPECT_EQ(snap().door.state, DoorState::Connecting);
  EXPECT_EQ(log.opened.size(), 2u);
}

// Stands in for the contact chat and keeps every set in order, so a test can see which reports
// were passed on and which were dropped.
struct VisitorLog final : DoorVisitorSink {
  void set_door_visitors(std::set<std::string> v) override { sets.push_back(std::move(v)); }
  std::vector<std::set<std::string>> sets;
};

TEST_F(Door, ChatVisitorsGoToTheContactChatOnlyThroughAFreeOpenDoor) {
  listen();
  // Without a contact-chat service the set is dropped.
  report(door_outcome::ChatVisitors{{"p1"}});
  auto sink = std::make_shared<VisitorLog>();
  f.app.managed().manage<DoorVisitorSink>(sink);
  report(door_outcome::ChatVisitors{{"p1", "p2"}});
  set([](state::AppSnapshot& s) { s.join.state = forms::JoinState::InCall; });
  report(door_outcome::ChatVisitors{{"p3"}});
  set([](state::AppSnapshot& s) { s.join.state = forms::JoinState::Idle; });
  // An empty set is passed on too, which tells the receiver that no visitor is left. The report
  // made during the call is missing from the expected list.
  report(door_outcome::ChatVisitors{{}});
  EXPECT_EQ(sink->sets, (std::vector<std::set<std::string>>{{"p1", "p2"}, {}}));
  EXPECT_FALSE(snap().door.incoming);  // a chat visitor is no knock
}

TEST_F(Door, ErrorsKeepTheDoorClosedUntilRetry) {
  listen();
  report(door_outcome::Ended{});
  EXPECT_EQ(snap().door.state, DoorState::Offline);
  EXPECT_EQ(snap().door.error, std::string(kDoorLost));
  // The error holds the door closed, so the sync that normally opens a link does nothing.
  run(door->sync());
  EXPECT_FALSE(door->has_link());
  run(door->retry());
  EXPECT_TRUE(door->has_link());
  EXPECT_EQ(snap().door.error, std::nullopt);
  EXPECT_EQ(snap().door.state, DoorState::Connecting);
  // Opening twice needed one load, because the room code from the first sync is reused.
  EXPECT_EQ(loads, 1);  // a good room code is kept
}

TEST_F(Door, AFailedRoomLoadIsRepeatedOnlyByRetry) {
  room_ok = false;
  run(door->sync());
  // The snapshot shows kDoorRoomMissing. The text the loader failed with, kPersonalRoomUnreadable,
  // does not get there.
  EXPECT_EQ(snap().door.error, std::string(kDoorRoomMissing));
  run(door->sync());
  // The failure is remembered, so repeated syncs do not read the room again each time.
  EXPECT_EQ(loads, 1);
  room_ok = true;
  run(door->retry());
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(door->has_link());
}

TEST_F(Door, SignalingAddressChangeReopensNameChangeAnnounces) {
  listen();
  set([](state::AppSnapshot& s) { s.settings.profile.display_name = "Ada L."; });
  run(door->sync());
  // A new name goes out over the open link together with the current do-not-disturb flag, and
  // visitors keep their connection.
  EXPECT_EQ(log.announced, (std::vector<std::pair<std::string, bool>>{{"Ada L.", false}}));
  EXPECT_EQ(log.opened.size(), 1u);
  const auto first = snap().settings.signaling.url;
  set([](state::AppSnapshot& s) { s.settings.signaling.url = "wss://127.0.0.1:9/other"; });
  run(door->sync());
  // The link belongs to one signaling address, so a new address means closing the old link and
  // opening another. The name from before is not announced separately.
  EXPECT_EQ(log.closes, 1);
  EXPECT_EQ(log.opened, (std::vector<std::string>{first, "wss://127.0.0.1:9/other"}));
}

TEST_F(Door, TwoPublishesEmitOnce) {
  listen();
  // Counts the snapshots emitted so far. A publish that leaves the door's part as it was emits
  // nothing, so the sync and the repeated Listening below must not raise the number.
  const auto before = f.recorder->seen().size();
  knock("p1", "Bo");
  EXPECT_EQ(f.recorder->seen().size(), before + 1);
  run(door->sync());
  report(door_outcome::Status{DoorState::Listening});
  EXPECT_EQ(f.recorder->seen().size(), before + 1);
}

TEST_F(Door, TakeIncomingOnlyInTheFreeStartView) {
  listen();
  knock("p1", "Bo");
  const auto id = snap().door.incoming->id;
  // An id that does not match leaves the knock ringing, so a late click on an older knock cannot
  // take the current one.
  EXPECT_FALSE(door->take_incoming("other"));
  set([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  });
  // The policy is checked at the moment of taking, not when the knock arrived. The refusal leaves
  // the knock in place, and it can be taken once the policy allows it again.
  EXPECT_FALSE(door->take_incoming(id));
  set([](state::AppSnapshot& s) {
    s.share.surface_policy.popover = forms::PopoverPolicy::Allowed;
  });
  EXPECT_TRUE(door->take_incoming(id));
  EXPECT_FALSE(snap().door.incoming);
  EXPECT_TRUE(snap().door.missed.empty());  // taken, not missed
}

// Two separate reasons refuse with the same text: a call state other than idle, and a popover
// policy other than Allowed. Each is tested with the other one in order.
TEST(DoorGate, RefusedOutsideTheFreeStartView) {
  auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
  EXPECT_TRUE(door_only_in_start_view(s));
  s.join.state = forms::JoinState::InCall;
  EXPECT_EQ(door_only_in_start_view(s).error(), kDoorGate);
  s.join.state = forms::JoinState::Idle;
  s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
  EXPECT_EQ(door_only_in_start_view(s).error(), kDoorGate);
}

// The window's left edge lies 336 scaled units left of the monitor's right edge and its top 20
// scaled units below the monitor's top. At scale 1.5: 1920 - 504 = 1416 and 30. At 1.25 with y =
// 100: 1000 - 420 = 580 and 100 + 25 = 125. A result that is not a number becomes 0, and one
// beyond 32 bits is clamped to the nearest limit.
TEST(KnockView, WindowPositionInPhysicalPixels) {
  struct Case {
    KnockMonitor m;
    std::pair<std::int32_t, std::int32_t> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {
           Case{{0, 0, 1920, 1.5}, {1416, 30}},
           Case{{1920, 0, 1280, 1}, {2864, 20}},  // the second monitor of two
           Case{{0, 100, 1000, 1.25}, {580, 125}},
           Case{{nan, 0, 1920, 1}, {0, 20}},
           Case{{3e9, -3e9, 0, 1}, {INT32_MAX, INT32_MIN}},
       })
    EXPECT_EQ(knock_window_position(c.m), c.want) << c.m.x << " " << c.m.scale;
}

// A knock goes before a glimpse. During a call the knock is passed over and the glimpse may show,
// provided its text is allowed. Do-not-disturb and the after-pause policy hide both.
TEST(KnockView, PicksTheKnockOrTheGlimpse) {
  struct Case {
    forms::JoinState join;
    bool dnd, knock, glimt, glimt_text, after_pause;
    std::optional<std::string> want;
  };
  using J = forms::JoinState;
  const std::vector<Case> cases = {
      {J::Idle, false, true, true, true, false, "knock"},
      {J::InCall, false, true, true, true, false, "glimt"},    // no knock in a call
      {J::Idle, false, true, true, true, true, std::nullopt},  // after pause hides both
      {J::Idle, true, true, true, true, false, std::nullopt},  // do-not-disturb
      {J::Idle, false, false, true, false, false, std::nullopt},
      {J::Idle, false, false, true, true, false, "glimt"},
  };
  for (const auto& c : cases) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    s.join.state = c.join;
    s.door.enabled = true;
    s.door.do_not_disturb = c.dnd;
    if (c.knock) s.door.incoming = forms::KnockEntry{"knock", "Bo", 0, 0, S::Idle};
    if (c.glimt)
      s.contact_chats.glimt = forms::ContactChatGlimt{"glimt", "key", "Cy", false, std::nullopt};
    s.share.surface_policy.glimt_text = c.glimt_text;
    if (c.after_pause) s.share.surface_policy.popover = forms::PopoverPolicy::AfterPause;
    EXPECT_EQ(knock_view_state(s), c.want);
    // The subject check has to agree with the choice above: a knock that is in the snapshot but
    // not the one shown is no subject.
    EXPECT_EQ(is_knock_view_subject(s, "knock"), c.want == std::optional<std::string>("knock"));
    EXPECT_FALSE(is_knock_view_subject(s, "nothing"));
  }
}

}  // namespace
}  // namespace qev::app::calls

namespace qev::app::calls {
namespace {

// A link whose outcomes the test hands in from its own thread.
class PushedLink final : public DoorLink {
 public:
  // Shared by the test and the link, so the test can still push outcomes and read the counters
  // after the service has dropped the link. The mutex guards ready and wake, and the counters are
  // atomic because the test reads them while the task runs.
  struct Shared {
    std::mutex mu;
    std::vector<DoorOutcome> ready;
    std::shared_ptr<async::Waker> wake;
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    void push(DoorOutcome o) {
      // The waker is copied under the lock and called after it is released, so a woken task that
      // polls at once does not run into the held mutex. With no waker set yet, the outcome waits
      // in ready for the next poll.
      std::shared_ptr<async::Waker> w;
      {
        std::lock_guard lock(mu);
        ready.push_back(std::move(o));
        w = wake;
      }
      if (w) w->notify();
    }
  };
  explicit PushedLink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool request_callback(std::string_view, std::uint64_t) override { return true; }
  void cancel_callback(std::string_view, std::uint64_t) override {}
  bool announce(std::string_view, bool) override { return true; }
  boost::asio::awaitable<bool> close(engine::MonotonicInstant) override {
    ++s_->closed;
    co_return true;
  }
  // Called from the service's side while the test may be pushing from its own thread, hence the
  // lock.
  void set_wake(std::shared_ptr<async::Waker> wake) override {
    std::lock_guard lock(s_->mu);
    s_->wake = std::move(wake);
  }
  std::vector<DoorOutcome> poll() override {
    std::lock_guard lock(s_->mu);
    // Taking everything at once under the lock means that an outcome pushed meanwhile is either in
    // this batch or in the next one, never lost or delivered twice.
    return std::exchange(s_->ready, {});
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Runs the real service task on the fixture's runtime, with time on the virtual clock. The test
// thread and the task run side by side, so tests wait for a state with eventually() before they
// rely on it. The door is enabled before the start, so the task opens a link without being asked.
struct Service : ::testing::Test {
  Service() {
    f.state->update([](state::AppSnapshot& s) { s.door.enabled = true; });
    DoorDeps deps;
    deps.clock = clock;
    deps.open = [this](std::string_view, const core::InviteCode&, std::string_view, bool) {
      ++shared->opened;
      return std::make_unique<PushedLink>(shared);
    };
    deps.load_room = []() -> tavro::support::Result<std::optional<core::InviteCode>, std::string> {
      return std::optional(core::InviteCode::generate().value());
    };
    // Every knock gets the id "k", which is enough as these tests let one visitor knock.
    deps.make_id = [] { return std::string("k"); };
    door = DoorService::start(f.app, std::move(deps));
  }
  // The task runs on the fixture's runtime: wait (briefly) until it got there.
  bool eventually(const std::function<bool(const state::AppSnapshot&)>& pred) {
    // Up to 2000 tries with a real pause of 1ms each. The virtual clock does not move meanwhile,
    // so waiting here never makes a ring run out.
    for (int i = 0; i < 2000; ++i) {
      if (pred(f.state->snapshot())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  calls::test::Fixture f{false};
  std::shared_ptr<engine::VirtualClock> clock = std::make_shared<engine::VirtualClock>();
  std::shared_ptr<PushedLink::Shared> shared = std::make_shared<PushedLink::Shared>();
  std::shared_ptr<DoorService> door;
};

TEST_F(Service, TheRingDeadlineWakesTheTaskAndCommandsEndWithIt) {
  ASSERT_TRUE(
      eventually([](const auto& s) { return s.door.state == forms::DoorState::Connecting; }));
  shared->push(door_outcome::Status{forms::DoorState::Listening});
  shared->push(door_outcome::Visitors{{DoorVisitor{"p1", std::nullopt, "Bo", 2}}});
  ASSERT_TRUE(eventually([](const auto& s) { return s.door.incoming.has_value(); }));
  // Nothing else happens: the alarm alone moves the knock to the missed ones.
  ASSERT_TRUE(eventually([&](const auto&) { return clock->armed() == 1; }));
  clock->advance(25s);
  ASSERT_TRUE(
      eventually([](const auto& s) { return !s.door.incoming && s.door.missed.size() == 1; }));
  EXPECT_TRUE(f.run(door->request_callback("k")));
  EXPECT_EQ(f.state->snapshot().door.missed[0].callback_status,
            forms::KnockCallbackStatus::Pending);

  // Snapshots whose door inputs are unchanged send no Sync (no new link).
  f.app.events().emit_snapshot(
      f.state->update([](state::AppSnapshot& s) { s.recording_available = true; }));
  // Only recording_available differs, and the door does not depend on it. A Sync sent for it could
  // reopen the link, so the count of opened links must stay at 1.
  door->sync(f.state->snapshot());
  EXPECT_EQ(shared->opened, 1);

  // After the shutdown no task is left to answer. Each command has to come back with kDoorNotReady
  // instead of waiting for a reply that cannot come.
  f.run(door->shutdown());
  EXPECT_EQ(door->retry().error(), kDoorNotReady);
  EXPECT_EQ(f.run(door->clear_missed("k")).error(), kDoorNotReady);
  // Turns the result into a plain string for f.run. The service is passed by value, so the
  // coroutine's frame keeps it alive until it ends.
  auto taken = [](std::shared_ptr<DoorService> d) -> boost::asio::awaitable<std::string> {
    auto r = co_await d->take_incoming("k");
    co_return r ? std::string("taken") : r.error();
  };
  EXPECT_EQ(f.run(taken(door)), kDoorNotReady);
}

TEST_F(Service, TheQuitLeavesThePersonalRoomBeforeTheExit) {
  ASSERT_TRUE(
      eventually([](const auto& s) { return s.door.state == forms::DoorState::Connecting; }));
  // Looked up by the interface that the exit path knows, which shows that start() also registered
  // the service under that type.
  auto at_exit = f.app.managed().get<surface::DoorService>();
  ASSERT_TRUE(at_exit);
  std::promise<void> stopped;
  at_exit->stop([&] { stopped.set_value(); });
  // Five real seconds are a bound for a hanging test. The link counts as closed once when the
  // callback has run, so the exit can go on knowing that the room was left.
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(shared->closed, 1);
  EXPECT_EQ(door->retry().error(), kDoorNotReady);
}

TEST_F(Service, KnockControlAnswersOnlyForTheKnockTheWindowShowsReady) {
  // Pushed without waiting for the link to open: the outcomes stay in the shared list until the
  // service polls it.
  shared->push(door_outcome::Status{forms::DoorState::Listening});
  shared->push(door_outcome::Visitors{{DoorVisitor{"p1", std::nullopt, "Bo", 2}}});
  ASSERT_TRUE(eventually([](const auto& s) { return s.door.incoming.has_value(); }));
  auto control = [this](bool accept) { return f.run(knock_control(f.app, "k", accept)); };
  // Without a registered window state there is nothing to compare the id with, which is a
  // different answer from a stale knock.
  EXPECT_EQ(control(false).error(), surface::kKnockNotReady);
  auto window = std::make_shared<surface::knock::State>();
  f.app.managed().manage(window);
  EXPECT_EQ(control(false).error(), kKnockStale);  // the window shows nothing
  // The flag in the item says whether the page reported ready. Id and flag both have to fit before
  // a button counts, so a click cannot act on a knock the user has not seen.
  window->set_window(surface::knock::Item{"k", false});
  EXPECT_EQ(control(true).error(), kKnockStale);  // its page has not reported ready
  window->set_window(surface::knock::Item{"other", true});
  EXPECT_EQ(control(false).error(), kKnockStale);
  // The refusals above changed nothing: the knock still rings and can be answered.
  EXPECT_TRUE(f.state->snapshot().door.incoming);
  window->set_window(surface::knock::Item{"k", true});
  EXPECT_TRUE(control(false));
  EXPECT_FALSE(f.state->snapshot().door.incoming);
  EXPECT_TRUE(f.state->snapshot().door.missed.empty());  // dismissed, not missed
  EXPECT_EQ(control(false).error(), kKnockStale);        // the snapshot no longer shows it
}

// The door follows a small view of the snapshot and reacts when it changes.
TEST(DoorWatchView, CopiesTheDoorsInputsOfTheSnapshot) {
  using forms::JoinState;
  const struct {
    std::optional<std::string> name;
    JoinState join;
    std::string shown;
    bool idle;
  } cases[] = {{std::nullopt, JoinState::Idle, "Guest", true},
               {"", JoinState::Idle, "", true},  // an empty name is kept as it is
               {"Ada", JoinState::Joining, "Ada", false},
               {"Ada", JoinState::InCall, "Ada", false}};
  for (const auto& c : cases) {
    auto s = state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{});
    s.settings.signaling.url = "wss://signal.test/ws";
    s.settings.profile.display_name = c.name;
    s.join.state = c.join;
    s.door.enabled = true;
    // Do-not-disturb follows the row's idle value, so both flags of the expected view take on true
    // and false across the rows.
    s.door.do_not_disturb = c.idle;
    const auto view = door_inputs_from_snapshot(s);
    EXPECT_EQ(view, (DoorInputs{"wss://signal.test/ws", c.shown, c.idle, true, c.idle}))
        << c.shown << " " << static_cast<int>(c.join);
  }
}

// A contact's message in the knock window: its buttons reach the contact chat
// service, and accepting shows the panel; a panel that cannot show closes the
// conversation again and answers the panel's text.
TEST(KnockControl, AMessageNoticeGoesToTheContactChat) {
  namespace chat = contact_chat;
  // An empty answer means that the service succeeds, a text that it fails with that text. sent
  // lists the requests in the order in which the service has to receive them.
  struct Case {
    bool accept;
    std::optional<std::string> answer;  // the service's answer; none: no service at all
    std::vector<std::string> sent;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases{
      {true, std::nullopt, {}, std::string(chat::kNotReady)},
      {false, "", {"dismiss k"}, ""},
      {false, "Nicht mehr da.", {"dismiss k"}, "Nicht mehr da."},
      {true, "Nicht mehr da.", {"open k"}, "Nicht mehr da."},
      // No panel in this process: the conversation is closed again.
      {true, "", {"open k", "close"}, "Das Panel ist noch nicht bereit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + (c.accept ? " accept" : " dismiss"));
    calls::test::Fixture f{false};
    f.app.events().emit_snapshot(f.state->update([](state::AppSnapshot& s) {
      s.contact_chats.glimt = forms::ContactChatGlimt{"k", "c-1", "Bo", false, "Hallo"};
      // The notice counts as shown only while the policy allows the glimpse's text, so without
      // this the id "k" would be stale.
      s.share.surface_policy.glimt_text = true;
    }));
    auto window = std::make_shared<surface::knock::State>();
    window->set_window(surface::knock::Item{"k", true});
    f.app.managed().manage(window);
    std::vector<std::string> sent;
    std::atomic<bool> stop{false};
    std::thread service;
    if (c.answer) {
      auto [tx, rx] = async::make_queue<chat::Request>();
      f.app.managed().manage(std::make_shared<chat::ContactChatsHandle>(std::move(tx)));
      // Plays the contact chat's side of the queue on its own thread, because knock_control waits
      // for the reply. It owns the receiving end and a copy of the answer, and writes to sent
      // without a lock, since the test reads that after the join.
      service = std::thread([&, rx = std::move(rx), answer = *c.answer]() mutable {
        auto reply = [&](async::ReplySender<chat::Answer>& r) {
          if (answer.empty())
            r.send(chat::Answer{});
          else
            r.send(tavro::support::err(answer));
        };
        while (!stop) {
          // Does not block on an empty queue, so the loop gets to look at stop again after a
          // millisecond.
          auto r = rx.try_pop();
          if (!r) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (auto* open = std::get_if<chat::req::OpenMessageNotice>(&*r)) {
            sent.push_back("open " + open->id);
            reply(open->reply);
          } else if (auto* dismiss = std::get_if<chat::req::DismissMessageNotice>(&*r)) {
            sent.push_back("dismiss " + dismiss->id);
            reply(dismiss->reply);
          } else if (auto* o = std::get_if<chat::req::Open>(&*r)) {
            // An Open request without a key closes the conversation that is open, hence the entry
            // "close".
            sent.push_back(o->key ? "open conversation" : "close");
            o->reply.send(chat::Answer{});
          }
        }
      });
    }
    auto got = f.run(knock_control(f.app, "k", c.accept));
    // The order matters: stop ends the loop, the join waits for the thread, and after that sent
    // can be read without a race.
    stop = true;
    if (service.joinable()) service.join();
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
    EXPECT_EQ(sent, c.sent);
  }
}

// The knock window's buttons through the dispatch, with the contact chat
// service itself: a contact's message notice is dismissed (still unread), or
// opened (read, its history saved) and, with no panel in this process,
// closed again with the panel's text; an expired notice is stale.
TEST(KnockControl, TheDispatchAnswersTheContactChatsNotice) {
  namespace chat = contact_chat;
  const std::string bo = "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01";
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps test runs at the same time apart, and a folder left over from an earlier
  // run under the same id is removed first.
  const auto dir =
      std::filesystem::path(tmp ? tmp : "/tmp") / ("knock-chat-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  calls::test::Fixture f{false};
  f.app.events().emit_snapshot(
      f.state->update([](state::AppSnapshot& s) { s.share.surface_policy.glimt_text = true; }));
  // Carries the chat service's file work, away from the thread that handles its requests.
  boost::asio::thread_pool blocking(1);
  auto clock = std::make_shared<engine::VirtualClock>();
  chat::ServiceDeps deps;
  deps.app_state = f.state;
  deps.emit = [&f](const state::AppSnapshot& s) { f.app.events().emit_snapshot(s); };
  deps.clock = clock;
  deps.blocking = blocking.get_executor();
  deps.chats_folder = dir / "chats";
  deps.load_contacts =
      [&]() -> tavro::support::Result<std::vector<chat::StoredContact>, std::string> {
    return std::vector<chat::StoredContact>{{bo, "Bo", std::nullopt}};
  };
  chat::spawn_contact_chats(f.app, std::move(deps));
  auto handle = f.app.managed().get<chat::ContactChatsHandle>();
  // Runs a step inside the service's own turn and waits for its end, so the test never touches the
  // conversations while the service works on them. Waiting is also what allows the captures by
  // reference.
  auto on_service = [&](std::function<void(chat::ContactChats&)> step) {
    std::promise<void> done;
    handle->push(chat::req::Resume{[&](chat::ContactChats& s) {
      step(s);
      done.set_value();
    }});
    done.get_future().wait();
  };
  // Bo's text arrives while his conversation is not open; the window shows its notice ready.
  auto window = std::make_shared<surface::knock::State>();
  f.app.managed().manage(window);
  // Goes into the first byte of each message id, so the three messages below have different ids
  // and each notice can be told from the last.
  std::uint8_t next = 0;
  auto message = [&] {
    proto::Uuid id;
    id.bytes[0] = ++next;
    // Adds the entry first and reports it second, as an arriving message would. The call to
    // note_inbound_message is what counts it as unread and raises the notice.
    on_service([&](chat::ContactChats& s) {
      auto& c = s.book().conversations[bo];
      c.name = "Bo";
      c.contact_id = bo;
      c.entries.push_back(chat::Entry{id, chat::ChatEntryDir::In, "Hallo", std::nullopt, 1,
                                      chat::ChatEntryState::Received});
      s.book().note_inbound_message(bo, id, std::string("Hallo"), clock->now());
    });
    on_service([](chat::ContactChats&) {});  // published after that turn
    const auto glimt = f.state->snapshot().contact_chats.glimt;
    // EXPECT and not ASSERT, since the lambda returns a value and ASSERT would need a plain
    // return.
    EXPECT_TRUE(glimt && glimt->id == id.to_string());
    window->set_window(surface::knock::Item{id.to_string(), true});
    return id.to_string();
  };
  // Commands run as jobs on the fixture's runtime, so invoke() can return before there is an
  // answer. The helper below therefore waits on a promise.
  commands::Dispatch dispatch([&](std::function<void()> job) { f.runtime.spawn(std::move(job)); });
  bind_door_commands(f.app, dispatch);
  auto control = [&](const std::string& id, bool accept) {
    std::promise<std::string> answer;
    commands::Call c;
    c.name = "knock_control";
    c.window = "knock";
    c.args = {{"id", id}, {"accept", accept}};
    c.reply = commands::Reply(
        c.name, [&](commands::Answer a) { answer.set_value(a ? a.value().text : a.error()); });
    // True means that the command name was found and started, and says nothing about its outcome.
    // That arrives through the reply, as a text on success or as the error.
    EXPECT_TRUE(dispatch.invoke(c));
    return answer.get_future().get();
  };
  struct Seen {
    bool notice = false, open = false;
    std::uint32_t unread = 0;
  };
  auto seen = [&] {
    Seen out;
    // Read through the service as well, so the values reflect every request that was queued before
    // this one.
    on_service([&](chat::ContactChats& s) {
      out = {s.book().notice.has_value(), s.book().open_key.has_value(),
             s.book().conversations[bo].unread};
    });
    return out;
  };

  // A command that succeeds without a value answers "null".
  EXPECT_EQ(control(message(), false), "null");
  auto after = seen();
  EXPECT_FALSE(after.notice);
  EXPECT_EQ(after.unread, 1u) << "dismissed, not read";

  EXPECT_EQ(control(message(), true), "Das Panel ist noch nicht bereit.");
  after = seen();
  EXPECT_FALSE(after.notice);
  EXPECT_FALSE(after.open) << "closed again without a panel";
  // Two messages had arrived by then, the dismissed one and this one. Opening the conversation
  // read both, so the count falls to 0 and not to 1.
  EXPECT_EQ(after.unread, 0u) << "opened, so read";
  const auto path = *chat::chat_history_path(dir / "chats", bo);
  // The history is written in the background. The loop gives it about a second, 500 tries of 2ms,
  // until the file holds both messages.
  for (int i = 0; i < 500 && chat::load_history_file(path).history.entries.size() != 2; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(chat::load_history_file(path).history.unread, 0u);

  const auto expired = message();
  // Far enough for the notice to run out. The service handles that on its own, so the loop waits
  // until the glimpse has left the snapshot. The window still names the expired id as ready, which
  // means that the refusal comes from the snapshot.
  clock->advance(6s);
  for (int i = 0; i < 500 && f.state->snapshot().contact_chats.glimt; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(control(expired, true), "Dieses Klopfen ist nicht mehr aktuell.");
  // The conversation was closed again after the accept, so this third message counts as unread,
  // and the refused click did not open it.
  EXPECT_EQ(seen().unread, 1u);

  // The queue is closed first, then the join waits for file work still under way, and the folder
  // goes last. Removed earlier, it could be written to again by a late save.
  handle->close();
  blocking.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qev::app::calls
