// The connection machine driven through whole sequences, and the back-off formula.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "machine.hpp"

namespace qev::signal::impl {
namespace {

using namespace std::chrono_literals;
using A = MachineAction;

// These short builders make the expected actions as plain values, so that a whole list can be
// compared with what a step returns, including order and contents.
A dialling(std::uint32_t attempt, std::uint64_t socket) { return action::Report{report::Dialling{attempt, socket}}; }
A disconnected(std::uint64_t socket, DisconnectKind k) {
  return action::Report{report::Disconnected{socket, DisconnectReason::of(k)}};
}
A scheduled(std::uint32_t attempt, Duration d) { return action::Report{report::ReconnectScheduled{attempt, d}}; }
A gave_up() { return action::Report{report::GaveUp{}}; }
A terminal() { return action::Report{report::Terminal{}}; }
A closed() { return action::Report{report::Closed{}}; }
A connected(std::uint64_t socket) { return action::Report{report::Connected{socket}}; }
A dial(std::uint64_t s) { return action::Dial{s}; }
A tear_down(std::uint64_t s) { return action::TearDown{s}; }
A arm(std::uint64_t t, Duration d) { return action::ArmTimer{t, d}; }
A cancel() { return action::CancelTimer{}; }

// Unlike its neighbours this builds an input for the machine, naming the socket that ended, so
// that a test can also send the end of an old one.
input::SocketEnded ended(std::uint64_t s, DisconnectKind k) { return {s, DisconnectReason::of(k)}; }

// The first delays of seed 0 (SplitMix64's first outputs 0xe220a8397b1dcdaf, ...).
constexpr Duration kSeed0Delay0 = 576662162ns;
// The second output, read as a fraction, is about 0.4315, which gives 1 s * (0.8 + 0.4 * 0.4315),
// or about 0.9726 s. The first is about 0.8833 and gives 0.5 s * 1.1533, or about 0.5767 s.
constexpr Duration kSeed0Delay1 = 972611199ns;

// An empty list in want states that the input must be ignored, so unexpected actions fail the step
// just as missing ones do.
struct Step {
  MachineInput in;
  std::vector<A> want;
  ConnectionState state;
};

// The steps build on each other: each one starts in the state that the one before it left behind.
struct Case {
  std::string name;
  std::uint32_t max_attempts;
  std::vector<Step> steps;
};

// Sockets and timers are numbered separately, each from 1, and every input that names one is
// ignored unless it is the current one. This is how late events from a replaced socket or a
// cancelled timer do no harm.
std::vector<Case> cases() {
  using S = ConnectionState;
  // The order inside each list is part of the contract: a socket is torn down before its end is
  // reported, and a timer is armed before the reconnect is announced. The announcement names the
  // coming attempt, while its delay is that of the attempt before, so attempt 1 goes with the
  // delay of attempt 0.
  return {
      {"start dials socket 1 with attempt 0", 8, {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling}}},
      {"dial failure schedules a reconnect with the delay of attempt 0, timer redials",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {ended(1, DisconnectKind::DialFailed),
         {tear_down(1), disconnected(1, DisconnectKind::DialFailed), arm(1, kSeed0Delay0), scheduled(1, kSeed0Delay0)},
         S::ReconnectWaiting},
        {input::TimerFired{1}, {dialling(1, 2), dial(2)}, S::Dialling},
        {ended(2, DisconnectKind::Io),
         {tear_down(2), disconnected(2, DisconnectKind::Io), arm(2, kSeed0Delay1), scheduled(2, kSeed0Delay1)},
         S::ReconnectWaiting}}},
      {"repeated socket end and an old timer are ignored",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {ended(1, DisconnectKind::DialFailed),
         {tear_down(1), disconnected(1, DisconnectKind::DialFailed), arm(1, kSeed0Delay0), scheduled(1, kSeed0Delay0)},
         S::ReconnectWaiting},
        {ended(1, DisconnectKind::Io), {}, S::ReconnectWaiting},
        {input::TimerFired{7}, {}, S::ReconnectWaiting},
        {input::FrameReceived{1}, {}, S::ReconnectWaiting}}},
      {"no attempts: the first end gives up; network change does nothing offline; retry dials",
       0,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {ended(1, DisconnectKind::HandshakeTimeout),
         {tear_down(1), disconnected(1, DisconnectKind::HandshakeTimeout), gave_up()},
         S::Offline},
        {input::NetworkChanged{}, {}, S::Offline},
        {input::Retry{}, {dialling(0, 2), dial(2)}, S::Dialling},
        {input::Retry{}, {}, S::Dialling}}},
      {"first frame connects once",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {input::FrameReceived{2}, {}, S::Dialling},
        {input::FrameReceived{1}, {connected(1)}, S::Connected},
        {input::FrameReceived{1}, {}, S::Connected}}},
      {"room full for an old socket is ignored, for the current one closes for good",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {input::Terminal{0}, {}, S::Dialling},
        {input::Terminal{1}, {tear_down(1), terminal()}, S::Closed},
        {ended(1, DisconnectKind::PeerClosed), {}, S::Closed},
        {input::Retry{}, {}, S::Closed},
        {input::Start{}, {}, S::Closed},
        {input::Close{}, {closed()}, S::Closed}}},
      {"network change while connected reports the disconnect and redials",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {input::FrameReceived{1}, {connected(1)}, S::Connected},
        {input::NetworkChanged{},
         {tear_down(1), disconnected(1, DisconnectKind::NetworkChanged), dialling(0, 2), dial(2)},
         S::Dialling},
        {input::NetworkChanged{}, {tear_down(2), dialling(0, 3), dial(3)}, S::Dialling}}},
      {"network change while waiting cancels the timer and keeps the attempt",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {ended(1, DisconnectKind::Idle),
         {tear_down(1), disconnected(1, DisconnectKind::Idle), arm(1, kSeed0Delay0), scheduled(1, kSeed0Delay0)},
         S::ReconnectWaiting},
        {input::NetworkChanged{}, {cancel(), dialling(1, 2), dial(2)}, S::Dialling},
        {input::TimerFired{1}, {}, S::Dialling},
        {ended(2, DisconnectKind::Io),
         {tear_down(2), disconnected(2, DisconnectKind::Io), arm(2, kSeed0Delay1), scheduled(2, kSeed0Delay1)},
         S::ReconnectWaiting}}},
      {"close while waiting cancels the timer; close is final and reports again",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {ended(1, DisconnectKind::Io),
         {tear_down(1), disconnected(1, DisconnectKind::Io), arm(1, kSeed0Delay0), scheduled(1, kSeed0Delay0)},
         S::ReconnectWaiting},
        {input::Close{}, {cancel(), closed()}, S::Closed},
        {input::TimerFired{1}, {}, S::Closed},
        {input::Close{}, {closed()}, S::Closed}}},
      {"close while connected tears the socket down",
       8,
       {{input::Start{}, {dialling(0, 1), dial(1)}, S::Dialling},
        {input::FrameReceived{1}, {connected(1)}, S::Connected},
        {input::Close{}, {tear_down(1), closed()}, S::Closed}}},
  };
}

TEST(ConnectionMachine, Sequences) {
  for (const auto& c : cases()) {
    // Each case gets a fresh machine. The seed must be 0, because the two delay constants in the
    // table hold for that seed alone.
    ConnectionMachine m(c.max_attempts, 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // The step has to run before the state is checked, as it is what moves the machine on.
      EXPECT_EQ(m.step(s.in), s.want) << c.name << ", step " << i;
      EXPECT_EQ(m.state(), s.state) << c.name << ", step " << i;
    }
  }
}

// Fails every dial until the attempts are used up; returns the scheduled delays.
std::vector<Duration> fail_until_offline(ConnectionMachine& m) {
  std::vector<Duration> delays;
  m.step(input::Start{});
  // The guard ends the loop after 100 rounds, so a machine that never gives up fails the test
  // instead of hanging it.
  for (int guard = 0; guard < 100 && m.state() != ConnectionState::Offline; ++guard) {
    // The socket number is read anew in each round, since every redial gets a new one and an end
    // reported for an old socket would be ignored.
    for (const auto& a : m.step(ended(m.socket_id(), DisconnectKind::DialFailed)))
      if (auto* t = std::get_if<action::ArmTimer>(&a)) {
        delays.push_back(t->delay);
        // Firing the timer by its own number makes the machine dial again, ready for the next
        // failure. When the attempts are used up no timer is armed, and the loop ends on the
        // Offline state.
        m.step(input::TimerFired{t->timer});
      }
  }
  return delays;
}

TEST(ConnectionMachine, GivesUpAfterMaxAttemptsWithGrowingBases) {
  ConnectionMachine m(8, 42);
  const auto delays = fail_until_offline(m);
  ASSERT_EQ(delays.size(), 8u);
  // The base doubles from half a second, and the step that would reach 16 s is held at 15 s, as
  // are those after it.
  const double bases[] = {0.5, 1, 2, 4, 8, 15, 15, 15};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const double s = std::chrono::duration<double>(delays[i]).count();
    // Jitter is at least 0 and less than 1, so the factor may equal 0.8 but stays below 1.2. For
    // the 15 s base this means 12 s up to 18 s.
    EXPECT_GE(s, 0.8 * bases[i]) << i;
    EXPECT_LT(s, 1.2 * bases[i]) << i;
  }
  EXPECT_EQ(m.state(), ConnectionState::Offline);
  // The first dial and eight redials use nine sockets. Retry then continues with socket 10,
  // because socket numbers go on counting while the attempt number starts again.
  EXPECT_EQ(m.socket_id(), 9u);

  // Retry starts over from attempt 0.
  EXPECT_EQ(m.step(input::Retry{}), (std::vector<A>{dialling(0, 10), dial(10)}));
}

TEST(ConnectionMachine, ConnectionResetsTheAttemptCount) {
  ConnectionMachine m(8, 0);
  m.step(input::Start{});
  m.step(ended(1, DisconnectKind::Io));
  // Timer 1 is the first one armed, by the failure on the line above. Firing it dials socket 2,
  // the one used from here on.
  m.step(input::TimerFired{1});
  EXPECT_EQ(m.attempt(), 1u);
  // The first frame on the new socket resets the count, not the dial, so a server that accepts
  // connections but stays silent does not shorten the back-off.
  m.step(input::FrameReceived{2});
  EXPECT_EQ(m.attempt(), 0u);
  const auto out = m.step(ended(2, DisconnectKind::PeerClosed));
  // The size is asserted first because the entries at 2 and 3 are read below: tear-down,
  // disconnect report, timer, announcement.
  ASSERT_EQ(out.size(), 4u);
  // The announcement starts again at attempt 1 and must carry the very delay that the timer was
  // armed with.
  EXPECT_EQ(std::get<action::Report>(out[3]).report, Report(report::ReconnectScheduled{1, std::get<action::ArmTimer>(out[2]).delay}));
}

// The jitter depends on nothing but the seed, which makes a whole reconnect sequence repeatable.
TEST(ConnectionMachine, SameSeedSameDelays) {
  ConnectionMachine a(8, 12345), b(8, 12345), c(8, 54321);
  const auto da = fail_until_offline(a);
  EXPECT_EQ(da, fail_until_offline(b));
  EXPECT_NE(da, fail_until_offline(c));
}

TEST(ReconnectDelay, Table) {
  struct Row {
    std::int64_t attempt;
    double jitter;
    Duration want;
  };
  // The delay is the base times (0.8 + 0.4 * jitter). Attempt 2 with jitter 0.25 gives 2 s * 0.9 =
  // 1800 ms, and attempt 40 still has the 15 s base. Values out of range are pulled in: attempt -3
  // counts as 0, jitter -2 as 0 and jitter 7 as 1. NaN counts as 0 too, so attempt 3 gives 4 s *
  // 0.8 = 3200 ms.
  const Row rows[] = {
      {0, 0.0, 400ms},   {0, 1.0, 600ms},   {0, 0.5, 500ms},  {4, 0.0, 6400ms},
      {5, 0.5, 15s},     {40, 0.5, 15s},    {5, 1.0, 18s},    {3, std::nan(""), 3200ms},
      {-3, 0.0, 400ms},  {1, -2.0, 800ms},  {1, 7.0, 1200ms}, {2, 0.25, 1800ms},
  };
  for (const auto& r : rows)
    EXPECT_EQ(reconnect_delay(r.attempt, r.jitter), r.want) << "attempt " << r.attempt << " jitter " << r.jitter;
}

TEST(Jitter, SplitMix64FromSeedZero) {
  std::uint64_t state = 0;
  // Each call moves the state on, so the order of these two lines matters. The shift keeps the top
  // 53 bits, as many as a double holds exactly, and the factor 2^-53 brings them below 1.
  EXPECT_EQ(next_jitter(state), static_cast<double>(0xe220a8397b1dcdafull >> 11) * 0x1.0p-53);
  EXPECT_EQ(next_jitter(state), static_cast<double>(0x6e789e6aa1b965f4ull >> 11) * 0x1.0p-53);
  // From the largest state the generator's addition wraps around, which is well defined for
  // unsigned numbers, and the result must still lie in the range.
  std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const double j = next_jitter(top);
  EXPECT_GE(j, 0.0);
  EXPECT_LT(j, 1.0);
}

}  // namespace
}  // namespace qev::signal::impl
