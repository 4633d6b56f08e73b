// The gates in front of the microphone and the delivery to the consumer;
// none of these starts a capture thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "capture_control.hpp"
#include "gofa/audio/microphone.hpp"

namespace gofa::audio {
namespace {

// Gives a test a known environment: every name in kNames is cleared first, then the given ones are
// set. The destructor clears them again and does not restore earlier values. A variable set under
// the guard has to be listed in kNames, or it leaks into later tests.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : kNames) unsetenv(name);
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"QEV_NO_REAL_DEVICES", "GOFA_NO_REAL_DEVICES", "TAVRO_HERMETIC",
                                           "TAVRO_ALLOW_HARDWARE", "TAVRO_ALLOW_SYSTEM_EFFECTS", "QEV_TEST_TMP"};
};

// TAVRO_HERMETIC counts by being present, even when empty. Lifting the gate takes both TAVRO_ALLOW
// variables, and the value "1 " with a trailing space does not count as "1". QEV_TEST_TMP alone
// closes the gate too, with its own answer, BuildTool.
TEST(MicrophoneGates, HermeticGate) {
  using P = std::pair<const char*, const char*>;
  struct Case {
    std::vector<P> env;
    HardwareGate want;
  };
  const Case cases[] = {
      {{}, HardwareGate::Allowed},
      {{{"TAVRO_HERMETIC", ""}}, HardwareGate::Hermetic},
      {{{"TAVRO_HERMETIC", ""}, {"TAVRO_ALLOW_HARDWARE", "1"}, {"TAVRO_ALLOW_SYSTEM_EFFECTS", "1"}},
       HardwareGate::Allowed},
      {{{"TAVRO_HERMETIC", "x"}, {"TAVRO_ALLOW_HARDWARE", "1 "}, {"TAVRO_ALLOW_SYSTEM_EFFECTS", "1"}},
       HardwareGate::Hermetic},
      {{{"TAVRO_HERMETIC", "x"}, {"TAVRO_ALLOW_HARDWARE", "1"}}, HardwareGate::Hermetic},
      {{{"QEV_TEST_TMP", "/tmp/x"}}, HardwareGate::BuildTool},
      {{{"QEV_TEST_TMP", "/tmp/x"}, {"TAVRO_ALLOW_HARDWARE", "1"}, {"TAVRO_ALLOW_SYSTEM_EFFECTS", "1"}},
       HardwareGate::Allowed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The variables are set after the guard is built because they come from a table; its
    // destructor still removes them before the next case.
    EnvGuard env({});
    for (auto [n, v] : cases[i].env) setenv(n, v, 1);
    EXPECT_EQ(hermetic_hardware_gate(), cases[i].want) << "case " << i;
  }
}

TEST(MicrophoneGates, NoRealDevicesVariables) {
  struct Case {
    const char* name;
    const char* value;
    // True means real devices are switched off, so the value "off" belongs to false: it turns the
    // switch itself off. Case and surrounding blanks do not matter, and a value that is blank or
    // the lone byte 0xff leaves the switch off as well.
    bool off;
  };
  const Case cases[] = {
      {"QEV_NO_REAL_DEVICES", " Off ", false}, {"QEV_NO_REAL_DEVICES", "FALSE", false},
      {"QEV_NO_REAL_DEVICES", "0", false},     {"QEV_NO_REAL_DEVICES", "", false},
      {"QEV_NO_REAL_DEVICES", " \t", false},   {"QEV_NO_REAL_DEVICES", "\xff", false},
      {"QEV_NO_REAL_DEVICES", "1", true},      {"QEV_NO_REAL_DEVICES", "yes", true},
      {"GOFA_NO_REAL_DEVICES", "on", true},    {"GOFA_NO_REAL_DEVICES", "no", false},
  };
  for (const auto& c : cases) {
    // Both allow variables are set so that the hermetic gate cannot be the reason for a refusal.
    EnvGuard env({{"TAVRO_ALLOW_HARDWARE", "1"}, {"TAVRO_ALLOW_SYSTEM_EFFECTS", "1"}, {c.name, c.value}});
    EXPECT_EQ(real_devices_switched_off(), c.off) << c.name << "='" << c.value << "'";
    // Only the refused cases go on to open a microphone; the others would get past this switch and
    // might reach a device.
    if (c.off) {
      auto lease = std::make_shared<MicrophoneLease>();
      auto r = open_microphone(lease, std::nullopt, [](auto, auto, auto) {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), MicrophoneOpenError::Disabled);
      EXPECT_FALSE(lease->held);
    }
  }
  // A closed hermetic gate is reported with the same error as the switch.
  EnvGuard hermetic({{"TAVRO_HERMETIC", ""}});
  auto r = open_microphone(std::make_shared<MicrophoneLease>(), std::nullopt, [](auto, auto, auto) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MicrophoneOpenError::Disabled);
}

TEST(MicrophoneGates, BadDeviceIdsAreRefusedBeforeAnyThread) {
  EnvGuard env({{"TAVRO_ALLOW_HARDWARE", "1"}, {"TAVRO_ALLOW_SYSTEM_EFFECTS", "1"}});
  // In order: empty, one byte over 1024, a tab, an embedded NUL (kept by the explicit length 3),
  // DEL, the control character U+0085 in UTF-8, and bytes that are not UTF-8.
  const std::string ids[] = {"", std::string(1025, 'a'), "mic\tone", std::string("a\0b", 3), "a\x7f", "a\xc2\x85",
                             "\xff\xfe"};
  for (const auto& id : ids) {
    auto lease = std::make_shared<MicrophoneLease>();
    auto r = open_microphone(lease, id, [](auto, auto, auto) { FAIL() << "consumer called"; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MicrophoneOpenError::Unavailable) << id.size();
    EXPECT_FALSE(lease->held);
  }
  // A held lease answers Busy before anything starts.
  auto lease = std::make_shared<MicrophoneLease>();
  lease->held = true;
  // This id has 1024 bytes, one fewer than the refused length above, and gets Busy rather than
  // Unavailable.
  auto r = open_microphone(lease, std::string(1024, 'a'), [](auto, auto, auto) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MicrophoneOpenError::Busy);
}

TEST(MicrophoneDelivery, ChunksAndRefusals) {
  std::vector<std::size_t> sizes;
  impl::Control control([&](std::span<const float> s, std::uint16_t ch, std::uint32_t rate) {
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(rate, 48000U);
    sizes.push_back(s.size());
  });
  EXPECT_TRUE(impl::deliver(control, std::vector<float>(2 * 10000, 0.1F), 2, 48000));
  // 20,000 samples of two channels go out in chunks of at most 4096 frames: 8192 + 8192 + 3616.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));

  sizes.clear();
  std::vector<float> nan_inside(100, 0.0F);
  // One bad sample condemns the buffer: the 99 good ones around it must not be delivered either.
  nan_inside[57] = std::nanf("");
  struct Case {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  // Each entry breaks one rule: a NaN, half a frame, 192,001 frames in one buffer, nine channels,
  // no channels, and a rate just below 8,000 or just above 384,000.
  const Case refused[] = {
      {nan_inside, 2, 48000},
      {std::vector<float>(3, 0.0F), 2, 48000},
      {std::vector<float>(2 * 192001, 0.0F), 2, 48000},
      {std::vector<float>(9, 0.0F), 9, 48000},
      {std::vector<float>(2, 0.0F), 0, 48000},
      {std::vector<float>(2, 0.0F), 2, 7999},
      {std::vector<float>(2, 0.0F), 2, 384001},
  };
  for (const auto& c : refused) EXPECT_FALSE(impl::deliver(control, c.samples, c.channels, c.rate));
  EXPECT_TRUE(sizes.empty());

  {
    std::lock_guard lock(control.mu);
    control.running = false;
  }
  // The result is true although nothing was delivered: false is kept for refused audio, and a
  // stopped capture is not that.
  EXPECT_TRUE(impl::deliver(control, std::vector<float>(4, 0.0F), 2, 48000));
  EXPECT_TRUE(sizes.empty()) << "nothing reaches the consumer once stopped";
}

TEST(MicrophoneDelivery, EndMarkerOnlyWhileRunning) {
  std::vector<std::tuple<std::size_t, bool, std::uint16_t, std::uint32_t>> calls;
  impl::Control control([&](std::span<const float> s, std::uint16_t ch, std::uint32_t rate) {
    // The sample is recorded as an isnan() flag because NaN compares unequal to itself, which
    // would make the tuple comparison below fail.
    calls.emplace_back(s.size(), std::isnan(s[0]), ch, rate);
  });
  impl::end_by_itself(control);
  // The first call ends the running state, so this one must stay silent. The marker is a single
  // NaN with one channel and rate 0, a rate that deliver() refuses for audio.
  impl::end_by_itself(control);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], std::make_tuple(std::size_t{1}, true, std::uint16_t{1}, std::uint32_t{0}));
}

}  // namespace
}  // namespace gofa::audio
