// The tick's audio sources step: when the capture statistics of the route
// stop advancing the application is told the three sources once, with a stop
// flag; the flag's end decides whether the tap detector may declare again.
#include <boost/asio/io_context.hpp>

#include "fixture.hpp"

namespace qev::engine::testing {
namespace {

using session::kMillisecond;
using session::kSecond;

MediaHandle handle(int n) {
  auto marker = std::make_shared<int>(n);
  return MediaHandle{marker, nullptr, nullptr, static_cast<std::uint64_t>(n)};
}

// A session whose task never runs: the test ticks it on its own thread.
struct TickedSession {
  TickedSession() {
    factory->capturing = true;
    factory->route = rtc::CaptureRoute{std::nullopt, std::nullopt, device, std::nullopt};
    auto r = impl::start_with(call_config(std::make_shared<FakeConnector>()), factory, SessionModules::make({}),
                              SessionRuntime{idle.get_executor(), clock, seeded_random(1)},
                              [&](EngineSession& s) { session = &s; });
    EXPECT_TRUE(r);
    started.emplace(std::move(r).value());
    link->received_audio = received;
    PeerEntry e;
    e.link = link;
    e.link_state = 1;
    e.ctl_open = true;
    SessionProbe::peers(*session).insert_or_assign("p", std::move(e));
  }

  // Ticks every 40 ms until `until` (session time); the audio sources events on the way.
  std::vector<ev::AudioSources> run_until(session::SessionTime until) {
    std::vector<ev::AudioSources> out;
    while (at <= until) {
      clock->advance(std::chrono::nanoseconds(at - session->now()));
      if (each_tick) each_tick();
      session->on_tick();
      session->flush_events();
      while (auto e = started->events.try_pop())
        if (auto* a = std::get_if<ev::AudioSources>(&*e)) {
          out.push_back(std::move(*a));
          times.push_back(at);
        }
      at += 40 * kMillisecond;
    }
    return out;
  }

  boost::asio::io_context idle;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  MediaHandle device = handle(1), received = handle(2);
  EngineSession* session = nullptr;
  std::optional<StartedSession> started;
  session::SessionTime at = 0;
  std::vector<session::SessionTime> times;
  std::function<void()> each_tick;
};

TEST(AudioSources, AStalledRouteIsToldOnceAndTwoAcknowledgedStallsEndIt) {
  TickedSession t;
  auto first = t.run_until(1400 * kMillisecond);
  ASSERT_EQ(first.size(), 1u);
  // Eight checks on the 200 ms grid from the first sample at 0.
  EXPECT_EQ(t.times[0], 1400 * kMillisecond);
  const auto& e = first[0];
  ASSERT_TRUE(e.sources[0] && e.sources[1] && e.sources[2]);
  EXPECT_TRUE(e.sources[0]->same_as(t.received));
  EXPECT_EQ(e.sources[1]->a, t.factory->audio);
  EXPECT_TRUE(e.sources[2]->same_as(t.device));
  EXPECT_FALSE(e.fresh_until);  // a route without fresh statistics
  EXPECT_EQ(e.stop->load(), 0);

  // The receiver sets the flag: released without a further declaration allowed.
  e.stop->store(1);
  // Released at the next tick; the run of checks goes on from the stall.
  auto second = t.run_until(3 * kSecond);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(t.times[1], 3 * kSecond);
  second[0].stop->store(1);
  // Two stalls dealt with by the receiver: none follows for the rest of the session.
  auto rest = t.run_until(20 * kSecond);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(second[0].stop->load(), 1);
}

TEST(AudioSources, AnUnsetFlagIsClosedAtItsDeadlineAndAllowsAnotherStall) {
  TickedSession t;
  auto events = t.run_until(1400 * kMillisecond);
  ASSERT_EQ(events.size(), 1u);
  auto stop = events[0].stop;
  // The deadline is 1 s after the event; the tick before it leaves the flag open.
  t.run_until(2360 * kMillisecond);
  EXPECT_EQ(stop->load(), 0);
  t.run_until(2400 * kMillisecond);
  EXPECT_EQ(stop->load(), 2);
  // Each flag the session closes gives the count back: stalls keep being told.
  events = t.run_until(12 * kSecond);
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].stop->load(), 2);
}

TEST(AudioSources, MutingClosesTheOutstandingFlagAndNothingFollowsWithoutALocalTrack) {
  TickedSession t;
  auto events = t.run_until(1400 * kMillisecond);
  ASSERT_EQ(events.size(), 1u);
  t.session->handle_command(cmd::SetMuted{true});
  EXPECT_TRUE(t.run_until(1440 * kMillisecond).empty());
  EXPECT_EQ(events[0].stop->load(), 2);  // closed by the change of sources
  EXPECT_TRUE(t.run_until(6 * kSecond).empty());

  // Unmuted: the sources change again and the run of checks starts afresh.
  t.session->handle_command(cmd::SetMuted{false});
  events = t.run_until(6040 * kMillisecond);
  EXPECT_TRUE(events.empty());
  events = t.run_until(8 * kSecond);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(t.times.back(), 6040 * kMillisecond + 1400 * kMillisecond);
}

TEST(AudioSources, FreshStatisticsMustGoWithTheReceivedAudioOfAnUpPeer) {
  rtc::AudioReading still;
  still.total_samples_duration = 1.0;
  still.total_audio_energy = 0.0;
  still.accepted = 1;
  const auto fresh_until = std::chrono::steady_clock::time_point(std::chrono::seconds(7) + std::chrono::nanoseconds(5));
  {
    // The playout track is somebody else's: no route, nothing told.
    TickedSession t;
    t.factory->route = rtc::CaptureRoute{still, handle(9), t.device, fresh_until};
    EXPECT_TRUE(t.run_until(5 * kSecond).empty());
  }
  {
    // Fresh statistics that do not advance: a new record every tick, the same totals.
    TickedSession t;
    t.each_tick = [&] {
      ++still.accepted;
      t.factory->route = rtc::CaptureRoute{still, t.received, t.device, fresh_until};
    };
    auto events = t.run_until(5 * kSecond);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].fresh_until, (std::pair<std::uint64_t, std::uint32_t>{7, 5}));
  }
  {
    // The device is not capturing: no route either.
    TickedSession t;
    t.factory->capturing = false;
    EXPECT_TRUE(t.run_until(5 * kSecond).empty());
  }
}

TEST(AudioSources, NothingIsSampledWithoutAnUpPeerAndSamplesAreSpacedBy40Ms) {
  TickedSession t;
  SessionProbe::peers(*t.session).at("p").link_state = 0;
  EXPECT_TRUE(t.run_until(5 * kSecond).empty());
  EXPECT_EQ(t.factory->reading_calls.load(), 0);

  SessionProbe::peers(*t.session).at("p").link_state = 1;
  t.run_until(t.at);
  EXPECT_EQ(t.factory->reading_calls.load(), 1);
  const auto last = t.at - 40 * kMillisecond;
  t.clock->advance(std::chrono::nanoseconds(39 * kMillisecond));
  t.session->on_tick();
  EXPECT_EQ(t.factory->reading_calls.load(), 1);
  EXPECT_EQ(t.session->next_deadline(), last + 40 * kMillisecond);
  t.clock->advance(std::chrono::nanoseconds(kMillisecond));
  t.session->on_tick();
  EXPECT_EQ(t.factory->reading_calls.load(), 2);
}

}  // namespace
}  // namespace qev::engine::testing
