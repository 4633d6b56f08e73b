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
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return;
    const auto socket = std::filesystem::path(runtime) / "pulse" / "native";
    daemon_ = new rtc_bridge::test::Daemon;
    started_ =
        daemon_->spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                        "--load=module-null-sink sink_name=qev_spk sink_properties=device.description=Speaker",
                        "--load=module-null-sink sink_name=qev_headset "
                        "sink_properties='device.description=Headset device.form_factor=headset "
                        "device.bus=bluetooth'",
                        "--load=module-null-source source_name=qev_mic",
                        "--load=module-sine sink=qev_spk frequency=440",
                        "--load=module-native-protocol-unix",
                        "--load=module-cli-protocol-unix"}) &&
        daemon_->wait_ready([&] { return std::filesystem::exists(socket); });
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
