#pragma once
// A PulseAudio daemon per test suite: two null sinks (one a Bluetooth
// headset), a null source and a 440 Hz tone played into the speaker sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon.hpp"

namespace qev::media {

class PulseEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new rtc_bridge::test::Daemon;
    started_ = daemon_->start_pulse(
        {"--load=module-null-sink sink_name=qev_spk sink_properties=device.description=Speaker",
         "--load=module-null-sink sink_name=qev_headset "
         "sink_properties='device.description=Headset device.form_factor=headset device.bus=bluetooth'",
         "--load=module-null-source source_name=qev_mic", "--load=module-sine sink=qev_spk frequency=440",
         "--load=module-cli-protocol-unix"});
  }
  static void TearDownTestSuite() {
    delete daemon_;  // stops it by its pid
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no PulseAudio daemon could start";
  }
  static int pactl(const std::string& args) {
    return std::system(("pactl " + args + " >/dev/null 2>&1").c_str());
  }

  static inline rtc_bridge::test::Daemon* daemon_ = nullptr;
  static inline bool started_ = false;
};

}  // namespace qev::media
