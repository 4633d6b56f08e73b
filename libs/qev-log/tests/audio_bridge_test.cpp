/*
 * Checks how audio device log lines become findings and then diagnostic events: the line reader
 * alone, the bridge behind the plain log slot, and the limit on source lines. The last two tests
 * share process-wide state, because the bridge installs only once and the count of failure lines
 * is not reset, so their order matters.
 */
#include "qev/log/audio_bridge.hpp"

#include <gtest/gtest.h>

#include "qev/log/capture.hpp"
#include "qev/log/diag.hpp"

namespace ql = qev::log;

namespace {

using Findings = ql::AudioLineFindings;
using S = std::optional<std::string>;

TEST(AudioBridge, ReadsLines) {
  // The parts of want are, in order, the failure state, whether the line counts as a failure, and
  // the source label.
  struct Case {
    std::string_view line;
    Findings want;
  };
  // A start timeout wins over an hr code in the same line. Of an hr code at most 12 characters
  // stay and the x is dropped, so 0x8f gives hr_08f. Source labels are lower-cased with other
  // characters turned into underscores, and a long file name is shortened but keeps its line
  // number. A file without audio in its name, or a malformed line number, gives no label, yet the
  // line still counts as a failure.
  const Case cases[] = {
      {"(audio_device_core_win.cc:204): capturing did not start up properly",
       {"start_timeout", true, "src_audio_device_core_win_cc_204"}},
      {"capturing did not start up properly; Core Audio method failed (hr=1)", {"start_timeout", true, {}}},
      {"Core Audio method failed (hr=)", {{}, true, {}}},
      {"Core Audio method failed (hr=0123456789abcdef)", {"hr_0123456789ab", true, {}}},
      {"Core Audio method failed (hr=0x8f)", {"hr_08f", true, {}}},
      {"(audio_device_core_win.cc:204): Core Audio method failed (hr=-42)",
       {"hr_-42", true, "src_audio_device_core_win_cc_204"}},
      {"(peer_connection.cc:100): ERROR while doing x", {{}, true, {}}},
      {"(AudioSender.cc:123456): unable to send", {{}, true, {}}},
      {"(audio.cc:12a): error", {{}, true, {}}},
      {"(audio.cc:): error", {{}, true, {}}},
      {R"((C:\dev\WASAPI\audio.cc:77): Failed)", {{}, true, "src_c__dev_wasapi_audio_cc_77"}},
      {"(audio_device_pulse_linux_with_a_very_long_name_here.cc:9): cannot open",
       {{}, true, "src_audio_device_pulse_linux_with_a_very_9"}},
      {"(audio_device.cc:5 no closing paren: invalid", {{}, true, {}}},  // the last colon is not the line number
      {"(audio_device.cc:5): all fine", {{}, false, {}}},
      {"", {{}, false, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ql::read_audio_line(c.line, true), c.want) << c.line;
  // With false as the second argument the label stays empty, but the failure is still reported.
  EXPECT_EQ(ql::read_audio_line("(audio.cc:1): error", false), (Findings{{}, true, {}}));
}

std::vector<std::pair<std::string, std::string>> adm_events(const ql::Capture& cap) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : cap.events()) {
    if (e.target == ql::kDiagnosticsTarget && e.value("event") == "adm") {
      EXPECT_EQ(e.value("area"), "audio");
      EXPECT_EQ(e.level, ql::Level::Info);
      // A missing state shows up as an empty string, so it fails the comparison instead of
      // vanishing from the list.
      out.emplace_back(e.message, e.value("state").value_or(""));
    }
  }
  return out;
}

// Runs before the counter test below uses up the process-wide limit.
TEST(AudioBridge, EventsThroughThePlainSlot) {
  ql::Capture cap;
  // Both texts are failure lines, but neither tag is exactly "libwebrtc", so no event may appear.
  ql::classify_audio_device_failure("libwebrtc2", "capturing did not start up properly");
  ql::classify_audio_device_failure("webrtc", "(audio.cc:1): error");
  EXPECT_TRUE(adm_events(cap).empty());

  ASSERT_TRUE(ql::install_webrtc_log_bridge());
  EXPECT_FALSE(ql::install_webrtc_log_bridge());
  // log_plain() drops everything while no level is set, so Debug has to be let through for the
  // line below.
  ql::set_plain_max_level(ql::Level::Debug);
  ql::log_plain(ql::Level::Debug, "(audio_device_core_win.cc:204): Core Audio method failed (hr=-42)");
  const auto got = adm_events(cap);
  // One line yields two events, the failure first and its source second.
  const decltype(got) want = {{"audio device failure", "hr_-42"},
                              {"audio device line", "src_audio_device_core_win_cc_204"}};
  EXPECT_EQ(got, want);
  // Ties the states built by the bridge to the vocabulary that diag accepts, so the two cannot
  // drift apart unnoticed.
  for (const auto& [msg, state] : got) EXPECT_TRUE(ql::diag_value_is_plain("state", state)) << state;
}

TEST(AudioBridge, SourceLinesStopAfterTwoHundredFailureLines) {
  // These lines name no audio file and so carry no label, yet they still use up the limit.
  for (std::uint32_t i = 0; i < ql::kAudioSourceLineLimit; ++i) {
    ql::classify_audio_device_failure("libwebrtc", "(peer.cc:1): failed");
  }
  // Created after the loop, so it holds only the events of the next call.
  ql::Capture cap;
  ql::classify_audio_device_failure("libwebrtc", "(audio_device.cc:204): capturing did not start up properly");
  const decltype(adm_events(cap)) want = {{"audio device failure", "start_timeout"}};
  EXPECT_EQ(adm_events(cap), want);
}

}  // namespace
