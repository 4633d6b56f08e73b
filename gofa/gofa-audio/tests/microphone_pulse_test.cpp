// Microphone capture against a PulseAudio daemon this test starts (a sine
// source, a null sink and a 24-bit null sink) and stops again by its pid.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>

#include "daemon.hpp"
#include "gofa/audio/microphone.hpp"

namespace gofa::audio {
namespace {

// Must be a multiple of 100 from 200 to 6000, or the frequency search in the first test cannot hit
// it exactly.
constexpr int kSineHz = 1000;

// All tests share one daemon, started once for the suite; if it does not start, each test is
// skipped rather than failed. The two allow variables are set for the whole process because
// open_microphone() would otherwise be subject to the hermetic gate.
class PulseMicrophoneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TAVRO_ALLOW_HARDWARE", "1", 1);
    setenv("TAVRO_ALLOW_SYSTEM_EFFECTS", "1", 1);
    daemon_ = new rtc_bridge::test::Daemon;
    const std::string sine = "--load=module-sine-source source_name=qev_sine rate=48000 frequency=" +
                             std::to_string(kSineHz);
    started_ = daemon_->start_pulse({sine, "--load=module-null-sink sink_name=qev_spk",
                                     "--load=module-null-sink sink_name=qev_s24 format=s24le"});
  }
  static void TearDownTestSuite() {
    delete daemon_;  // stops it by its pid
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no PulseAudio daemon could start";
    // Repeated before each test because one of them moves the default to the silent monitor.
    ASSERT_EQ(pactl({"set-default-source", "qev_sine"}), 0);
  }
  // The arguments are joined with spaces and run by a shell without quoting, so none may hold
  // spaces or shell characters. Zero means success.
  static int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    rtc_bridge::test::Daemon run;
    std::string cmd;
    for (auto& a : args) cmd += a + " ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
  }

  static inline rtc_bridge::test::Daemon* daemon_ = nullptr;
  static inline bool started_ = false;
  // The fixture is built anew for each test, so each starts with a free lease.
  std::shared_ptr<MicrophoneLease> lease = std::make_shared<MicrophoneLease>();
};

// What the consumer saw, waited on by the test.
struct Received {
  // Guards the fields below, which the consumer fills from the capture thread while the test reads
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> mono;  // first channel
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::size_t calls = 0;
  std::size_t largest_chunk = 0;
  bool bad_shape = false;
  bool ended = false;

  // The returned function keeps a pointer to this object, so a Received must outlive the capture
  // using it; the tests declare it first.
  MicrophoneConsumer consumer() {
    return [this](std::span<const float> s, std::uint16_t ch, std::uint32_t r) {
      std::lock_guard lock(mu);
      ++calls;
      // Tested before anything is stored: taken as audio, the marker would set rate to 0 and put a
      // NaN into mono.
      if (r == 0 && ch == 1 && s.size() == 1 && std::isnan(s[0])) {
        ended = true;
      } else {
        channels = ch;
        rate = r;
        largest_chunk = std::max(largest_chunk, s.size());
        // Chunks hold whole frames, at most 4096 of them, so 8192 samples in stereo.
        if (s.size() % ch != 0 || s.size() > std::size_t{ch} * 4096) bad_shape = true;
        for (std::size_t i = 0; i < s.size(); i += ch) mono.push_back(s[i]);
      }
      cv.notify_all();
    };
  }
  // The predicate runs with mu held: it may read the fields directly but must not lock mu. After
  // ten seconds without success the result is false, so a stalled capture fails the test instead
  // of hanging it.
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(); });
  }
};

// Power of one frequency over the samples (Goertzel).
double power_at(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude, not divided by the length, so results compare only over the same samples.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST_F(PulseMicrophoneTest, CapturesTheSineInBoundedChunks) {
  Received got;
  auto cap = open_microphone(lease, std::nullopt, got.consumer());
  ASSERT_TRUE(cap) << text(cap.error());
  EXPECT_TRUE(lease->held);
  // 9600 frames are 0.2 s at 48 kHz. Dropping 960 of them below leaves at least 8640, or 180
  // periods of the sine, which resolves about 6 Hz and easily separates steps of 100 Hz.
  ASSERT_TRUE(got.wait([&] { return got.mono.size() >= 9600; }));

  auto second = open_microphone(lease, std::nullopt, [](auto, auto, auto) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), MicrophoneOpenError::Busy);

  ASSERT_TRUE(cap->stop());
  EXPECT_FALSE(lease->held);
  std::vector<float> samples;
  std::size_t calls_at_stop = 0;
  {
    std::lock_guard lock(got.mu);
    samples = got.mono;
    calls_at_stop = got.calls;
    EXPECT_EQ(got.rate, 48000U);
    EXPECT_GE(got.channels, 1);
    EXPECT_FALSE(got.bad_shape);
    EXPECT_FALSE(got.ended) << "a stopped capture sends no end marker";
  }
  // Skip the first samples, then look for the strongest of a comb of frequencies.
  samples.erase(samples.begin(), samples.begin() + 960);
  double best_freq = 0, best = -1;
  for (int f = 200; f <= 6000; f += 100) {
    const double p = power_at(samples, f, 48000);
    if (p > best) best = p, best_freq = f;
  }
  EXPECT_EQ(best_freq, kSineHz);

  // After a clean stop the microphone opens again, by name too; the old consumer stays silent.
  Received again;
  auto reopened = open_microphone(lease, std::string("qev_sine"), again.consumer());
  ASSERT_TRUE(reopened) << text(reopened.error());
  ASSERT_TRUE(again.wait([&] { return again.mono.size() >= 480; }));
  ASSERT_TRUE(reopened->stop());
  EXPECT_TRUE(reopened->stop()) << "a second stop has nothing left to confirm";
  std::lock_guard lock(got.mu);
  // The first consumer's count has not moved although a second capture ran on the same lease.
  EXPECT_EQ(got.calls, calls_at_stop);
}

TEST_F(PulseMicrophoneTest, DefaultSourceChangeEndsWithTheMarker) {
  Received got;
  auto cap = open_microphone(lease, std::nullopt, got.consumer());
  ASSERT_TRUE(cap) << text(cap.error());
  // Audio must be flowing before the default moves, so that the change meets a running capture.
  ASSERT_TRUE(got.wait([&] { return !got.mono.empty(); }));
  ASSERT_EQ(pactl({"set-default-source", "qev_spk.monitor"}), 0);
  ASSERT_TRUE(got.wait([&] { return got.ended; }));
  const std::size_t calls = got.calls;
  // Stopping a capture that already ended by itself still succeeds and leaves the lease free.
  EXPECT_TRUE(cap->stop());
  EXPECT_FALSE(lease->held);
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.calls, calls) << "nothing after the end marker";
}

// PULSE_SOURCE is the source of a client that names none, whatever the
// server's default: the silent monitor here, not the sine.
TEST_F(PulseMicrophoneTest, WithoutADeviceTheClientsOwnSourceIsTaken) {
  ::setenv("PULSE_SOURCE", "qev_spk.monitor", 1);
  Received got;
  // The variable matters only during this call. It is removed before the first ASSERT, which
  // returns on failure and would leave it set for later tests.
  auto cap = open_microphone(lease, std::nullopt, got.consumer());
  ::unsetenv("PULSE_SOURCE");
  ASSERT_TRUE(cap) << text(cap.error());
  ASSERT_TRUE(got.wait([&] { return got.mono.size() >= 4800; }));
  ASSERT_TRUE(cap->stop());
  std::lock_guard lock(got.mu);
  float peak = 0;
  for (float v : got.mono) peak = std::max(peak, std::abs(v));
  // Nothing plays into the null sink, so its monitor is silent; the sine would peak far above
  // this.
  EXPECT_LT(peak, 1e-3f);
}

TEST_F(PulseMicrophoneTest, UnusableSourcesAreUnavailable) {
  // The first name does not exist. The second does, but its 24-bit samples match none of the kinds
  // in SampleKind.
  for (const char* id : {"no_such_source", "qev_s24.monitor"}) {
    auto cap = open_microphone(lease, std::string(id), [](auto, auto, auto) { ADD_FAILURE() << "consumer called"; });
    ASSERT_FALSE(cap) << id;
    EXPECT_EQ(cap.error(), MicrophoneOpenError::Unavailable) << id;
    EXPECT_FALSE(lease->held) << id;
  }
  // No socket exists at this path, so the failure comes from connecting to the server, not from
  // choosing a source.
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto cap = open_microphone(lease, std::nullopt, [](auto, auto, auto) {});
  unsetenv("PULSE_SERVER");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), MicrophoneOpenError::Unavailable);
  EXPECT_FALSE(lease->held);
}

TEST_F(PulseMicrophoneTest, DroppedCaptureFreesTheLeaseInTheBackground) {
  Received got;
  {
    auto cap = open_microphone(lease, std::nullopt, got.consumer());
    ASSERT_TRUE(cap);
    ASSERT_TRUE(got.wait([&] { return !got.mono.empty(); }));
  }
  const std::size_t calls = got.calls;
  // Dropping the capture does not wait for its end as stop() does, so the lease is polled for up
  // to 200 × 25 ms, or 5 s.
  for (int i = 0; i < 200 && lease->held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(lease->held);
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.calls, calls);
}

}  // namespace
}  // namespace gofa::audio
