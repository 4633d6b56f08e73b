// The recorder's thread against a scripted source and a clock moved by hand,
// and once against the worker microphone on a PulseAudio sink monitor.
#include <gtest/gtest.h>

#include <vector>

#include "ovidra_fakes.hpp"
#include "pulse_fixture.hpp"
#include "scripted_source.hpp"

namespace qev::media {
namespace {

namespace cc = capture_code;
using Kind = OvidraPhase::Kind;
using test::SourceScript;
constexpr auto kWait = std::chrono::milliseconds(10000);

struct Started {
  std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>();
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::optional<OvidraRecorder> recorder;

  explicit Started(const std::function<void(SourceScript&)>& prepare = nullptr) {
    if (prepare) prepare(*script);
    auto r = OvidraRecorder::spawn(test::scripted(script), std::string("mic"), clock,
                                   std::make_unique<test::BlockAnalyzer>());
    EXPECT_TRUE(r.ok());
    if (r.ok()) recorder.emplace(std::move(*r));
  }
  // Waits until the source runs (it holds a sink).
  bool listening() {
    return script->wait([&] { return script->sink != nullptr; });
  }
  OvidraPhase final_phase() {
    EXPECT_TRUE(recorder->phases().wait_closed(kWait));
    return recorder->phases().get();
  }
  void feed(double seconds, float level) {
    const std::vector<float> block(1000, level);
    for (int i = 0; i < int(std::lround(seconds * 8)); ++i) script->push(block, 8000.0);
  }
};

TEST(OvidraRecorder, ReadyAfterThreeSecondsOfVoiceAndAPause) {
  Started s;
  ASSERT_TRUE(s.listening());
  s.feed(3.0, 0.5);
  s.feed(0.375, 0.0);
  const OvidraPhase last = s.final_phase();
  EXPECT_EQ(last.kind, Kind::Ready);
  EXPECT_EQ(last.signature, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 152}));
  EXPECT_EQ(s.recorder->wait_finished(kWait), cc::kOk);
  EXPECT_EQ(s.script->calls, (std::vector<std::string>{"stop", "set_device mic", "start", "stop"}));
  EXPECT_TRUE(s.script->destroyed);
}

TEST(OvidraRecorder, TheWindowEndsOnTheRecordersClock) {
  for (const auto& [voice, kind] :
       {std::pair{0.0, Kind::Retry}, std::pair{3.0, Kind::Ready}, std::pair{2.875, Kind::Retry}}) {
    SCOPED_TRACE(voice);
    Started s;
    ASSERT_TRUE(s.listening());
    s.feed(voice, 0.5);
    // Progress reaches the watchers while listening.
    for (int i = 0; i < 500 && s.recorder->phases().get().kind != Kind::Listening; ++i)
      s.recorder->phases().wait_changed(s.recorder->phases().generation(), std::chrono::milliseconds(20));
    EXPECT_EQ(s.recorder->phases().get().kind, Kind::Listening);
    s.clock->advance(std::chrono::nanoseconds(ovidra_limits::kWindowNs - 1));
    s.recorder->wake();
    EXPECT_FALSE(s.recorder->wait_finished(std::chrono::milliseconds(30)));  // not yet due
    s.clock->advance(std::chrono::nanoseconds(1));
    s.recorder->wake();
    EXPECT_EQ(s.final_phase().kind, kind);
  }
}

TEST(OvidraRecorder, FailuresOfTheSource) {
  struct Case {
    const char* what;
    std::function<void(SourceScript&)> prepare;
    OvidraPhase phase;
    std::uint8_t result;
  };
  const Case cases[] = {
      {"devices off", [](SourceScript& s) { s.set_device_code = cc::kDevicesOff; }, OvidraPhase::failed(0), cc::kOk},
      {"start refused", [](SourceScript& s) { s.start_code = 4; }, OvidraPhase::failed(4), cc::kOk},
      {"reset fails", [](SourceScript& s) { s.stop_codes = {cc::kFailed}; }, OvidraPhase::failed(5), cc::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started s(c.prepare);
    EXPECT_EQ(s.final_phase(), c.phase);
    EXPECT_EQ(s.recorder->wait_finished(kWait), c.result);
    EXPECT_EQ(s.script->destroyed, c.result == cc::kOk);
  }

  // Voice was heard, but the source would not stop: failed, whatever was decided.
  Started stuck([](SourceScript& s) { s.stop_codes = {cc::kOk, cc::kFailed}; });
  ASSERT_TRUE(stuck.listening());
  stuck.feed(5.0, 0.5);
  EXPECT_EQ(stuck.final_phase(), OvidraPhase::failed(cc::kFailed));
  EXPECT_EQ(stuck.recorder->wait_finished(kWait), cc::kFailed);
  EXPECT_FALSE(stuck.script->destroyed);  // kept, never released under its capture
}

TEST(OvidraRecorder, AStopBeforeTheSourceStarts) {
  Started s([](SourceScript& script) { script.hold_first_stop = true; });
  s.recorder->request_stop();
  s.script->release_stop();
  EXPECT_EQ(s.recorder->wait_finished(kWait), cc::kOk);
  EXPECT_TRUE(s.recorder->phases().wait_closed(kWait));
  EXPECT_EQ(s.recorder->phases().generation(), 0u);  // nothing beyond preparing
  EXPECT_EQ(s.script->calls, (std::vector<std::string>{"stop", "stop"}));
}

TEST(OvidraRecorder, AStopWhileListeningPublishesNoOutcome) {
  Started s;
  ASSERT_TRUE(s.listening());
  s.feed(1.0, 0.5);
  s.recorder->request_stop();
  EXPECT_EQ(s.recorder->wait_finished(kWait), cc::kOk);
  EXPECT_TRUE(s.recorder->phases().wait_closed(kWait));
  EXPECT_NE(s.recorder->phases().get().kind, Kind::Retry);
  EXPECT_NE(s.recorder->phases().get().kind, Kind::Ready);
}

using PulseOvidra = PulseEndpoints;

TEST_F(PulseOvidra, TheMonitorsToneGivesASignature) {
  setenv("TAVRO_ALLOW_HARDWARE", "1", 1);
  setenv("TAVRO_ALLOW_SYSTEM_EFFECTS", "1", 1);
  auto clock = std::make_shared<test::ManualClock>();
  auto r = OvidraRecorder::spawn(make_worker_microphone(), std::string("qev_spk.monitor"), clock,
                                 make_sound_analysis());
  ASSERT_TRUE(r.ok());
  // The steady tone never pauses: listening rises until three seconds were heard.
  const auto& phases = r->phases();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (phases.get() != OvidraPhase::listening(1.0) && !phases.closed() && std::chrono::steady_clock::now() < give_up)
    phases.wait_changed(phases.generation(), std::chrono::milliseconds(50));
  ASSERT_EQ(phases.get(), OvidraPhase::listening(1.0));
  clock->advance(std::chrono::seconds(5));
  r->wake();
  EXPECT_TRUE(phases.wait_closed(kWait));
  ASSERT_EQ(phases.get().kind, Kind::Ready);
  // A steady 440 Hz tone: all low band, even loudness, one start at most, and
  // at least three voiced seconds. A 20 ms frame holds 8.8 periods, so 17 or
  // 18 crossings: a crossing-rate spread of 25 Hz.
  const auto sig = phases.get().signature;
  EXPECT_LE(sig[0], 5);
  EXPECT_LE(sig[1], 5);
  EXPECT_LE(sig[2], 11);
  EXPECT_NEAR(sig[3], 25, 3);
  EXPECT_GE(sig[4], 153);
  EXPECT_EQ(r->wait_finished(kWait), cc::kOk);
}

}  // namespace
}  // namespace qev::media
