// The audio reading of the platform audio owner, on an injected clock.
#include <gtest/gtest.h>

#include "audio_progress.hpp"

namespace qev::rtc::native::impl {
namespace {

using namespace std::chrono_literals;

// Only the total duration and the sent packet count vary between samples; the other figures are
// fixed, so they cannot cause a change.
AudioSample sample(double duration, std::uint64_t sent) { return AudioSample{0.5, duration, sent, 0.2f, 0}; }

// Starts each test with the platform audio owned and passes every time explicitly, so no test
// sleeps. kA and kB stand for two connections, each with its own epoch signal.
struct Progress : ::testing::Test {
  AudioOwnership o;
  Clock::time_point t0 = Clock::time_point{} + 100s;
  std::shared_ptr<EpochSignal> a_signal = std::make_shared<EpochSignal>();
  std::shared_ptr<EpochSignal> b_signal = std::make_shared<EpochSignal>();
  static constexpr PeerId kA = 1, kB = 2;

  void SetUp() override { own(); }
  void own() {
    std::lock_guard lock(o.platform_mu);
    o.owned = true;
    progress_on_acquire(o.progress);
  }
  // Takes platform_mu first and progress_mu inside it.
  void release() {
    std::lock_guard lock(o.platform_mu);
    std::lock_guard inner(o.progress_mu);
    progress_on_release(o.progress);
    o.owned = false;
  }
  // A ticket taken at `at`, answered at `at + answer`.
  void record(PeerId peer, std::optional<AudioSample> s, const std::shared_ptr<EpochSignal>& signal,
              Clock::time_point at, std::chrono::milliseconds answer = 10ms) {
    auto ticket = begin_sample(o, at);
    record_sample(o, peer, std::move(s), AudioEpoch::of(signal), ticket, at + answer);
  }
  // The change count sits in the upper 32 bits of the signal's version.
  std::uint64_t changes() const { return o.progress.change->version() >> 32; }
};

// A sample can be accepted without counting as a change. An advance of 0.0005 s is too small,
// while 0.003 s from the last change, a step backwards or a new packet count each add one.
TEST_F(Progress, SmallAdvancesOfOneStreamAreNoChange) {
  record(kA, sample(1.0, 50), a_signal, t0);
  EXPECT_EQ(changes(), 1u);
  record(kA, sample(1.0005, 50), a_signal, t0 + 100ms);
  EXPECT_EQ(changes(), 1u);
  // The reading shows the newest accepted sample, even though the second one was no change.
  auto reading = audio_reading(o, t0 + 200ms);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->accepted, 2u);
  EXPECT_EQ(reading->total_samples_duration, 1.0005);

  record(kA, sample(1.003, 50), a_signal, t0 + 200ms);
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(o.progress.last_change->total_samples_duration, 1.003);
  record(kA, sample(1.0, 50), a_signal, t0 + 300ms);  // backwards
  EXPECT_EQ(changes(), 3u);
  record(kA, sample(1.0, 51), a_signal, t0 + 400ms);  // another packet sent
  EXPECT_EQ(changes(), 4u);
}

// Three ways a ticket loses its worth: a later ticket was recorded first, the answer took too
// long, or the ownership ended in between.
TEST_F(Progress, OldAndLateTicketsAreIgnored) {
  auto first = begin_sample(o, t0);
  auto second = begin_sample(o, t0);
  record_sample(o, kA, sample(1.0, 1), AudioEpoch::of(a_signal), second, t0 + 10ms);
  record_sample(o, kA, sample(2.0, 2), AudioEpoch::of(a_signal), first, t0 + 10ms);  // not above the last
  EXPECT_EQ(audio_reading(o, t0 + 20ms)->total_samples_duration, 1.0);

  // Answered a whole second after its ticket: ignored, but the ticket still counts.
  auto late = begin_sample(o, t0 + 100ms);
  // Exactly 1000 ms after the ticket is already too late.
  record_sample(o, kA, sample(3.0, 3), AudioEpoch::of(a_signal), late, t0 + 1100ms);
  EXPECT_EQ(o.progress.last_ticket.at(kA), late->number);
  EXPECT_EQ(audio_reading(o, t0 + 500ms)->total_samples_duration, 1.0);
  // The age counts from the ticket at t0, not from the answer 10 ms later: by the answer the
  // reading would be only 990 ms old here.
  EXPECT_FALSE(audio_reading(o, t0 + 1s));  // stale

  // A ticket of an earlier ownership does not count in the next one.
  auto before = begin_sample(o, t0 + 2s);
  release();
  EXPECT_FALSE(audio_reading(o, t0 + 2s));
  EXPECT_FALSE(begin_sample(o, t0 + 2s));
  own();
  // Answered at the ticket's own time, so lateness cannot be the reason it is ignored; only the
  // change of ownership is left.
  record_sample(o, kA, sample(4.0, 4), AudioEpoch::of(a_signal), before, t0 + 2s);
  EXPECT_FALSE(audio_reading(o, t0 + 2s));
}

// While the reading of kA is fresh and its epoch lives, kB is told to sample every 200 ms instead
// of 40 and its samples are not taken. Either a stale reading or an ended epoch lifts this.
TEST_F(Progress, AnotherConnectionTakesOverOnlyWhenTheFirstEnds) {
  record(kA, sample(1.0, 1), a_signal, t0);
  EXPECT_EQ(sample_interval(o, kB, t0 + 100ms).delay, 200ms);
  EXPECT_EQ(sample_interval(o, kA, t0 + 100ms).delay, 40ms);
  EXPECT_EQ(sample_interval(o, kB, t0 + 1s).delay, 40ms);  // stale reading
  record(kB, sample(5.0, 5), b_signal, t0 + 100ms);
  EXPECT_EQ(audio_reading(o, t0 + 150ms)->total_samples_duration, 1.0);
  const auto before = changes();
  // The reading is only 150 ms old, so what makes the next two calls answer nothing is the ended
  // epoch, not age.
  a_signal->end();
  EXPECT_FALSE(audio_reading_with_epoch(o, t0 + 150ms));
  EXPECT_FALSE(audio_watch(o, t0 + 150ms));  // a fresh reading whose epoch ended
  record(kB, sample(5.0, 5), b_signal, t0 + 200ms);
  // The same figures that were ignored before now count, and the takeover is one change in all.
  EXPECT_EQ(changes(), before + 1);
  auto with_epoch = audio_reading_with_epoch(o, t0 + 250ms);
  ASSERT_TRUE(with_epoch);
  EXPECT_EQ(with_epoch->first.total_samples_duration, 5.0);
  EXPECT_EQ(with_epoch->second.signal, b_signal);
  auto watch = audio_watch(o, t0 + 250ms);
  ASSERT_TRUE(watch && watch->reading);
  // Freshness again runs from the ticket at 200 ms, not from the answer at 210 ms.
  EXPECT_EQ(watch->fresh_until, t0 + 200ms + 1s);
  EXPECT_EQ(watch->version, o.progress.change->version());
}

// Without ownership there is no ticket and no watch, and the interval says idle. Ownership alone
// already brings a watch, but with no reading and no end of freshness.
TEST_F(Progress, UnownedAnswersNothing) {
  release();
  EXPECT_TRUE(sample_interval(o, kA, t0).idle);
  EXPECT_FALSE(begin_sample(o, t0));
  EXPECT_FALSE(audio_watch(o, t0));
  own();
  auto watch = audio_watch(o, t0);
  ASSERT_TRUE(watch);  // owned, no reading yet: only the signal to wait on
  EXPECT_FALSE(watch->reading);
  EXPECT_FALSE(watch->fresh_until);
}

}  // namespace
}  // namespace qev::rtc::native::impl
