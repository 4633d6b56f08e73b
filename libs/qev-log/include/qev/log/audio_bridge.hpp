#pragma once
// Reads the WebRTC stack's plain log lines for evidence of a broken audio
// device and reports it as diagnostics events with short fixed-form states;
// the lines themselves never reach the log.
//
// Known markers: "capturing did not start up properly" (state "start_timeout")
// and "Core Audio method failed (hr=<code>)" (state "hr_<code>"); a
// failure-worded line starting with "(<audio source file>:<line>)" gives
// "src_<file>_<line>" for the first 200 failure-worded lines of the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qev/log/plain.hpp"

namespace qev::log {

inline constexpr std::string_view kWebRtcTarget = "libwebrtc";
inline constexpr std::uint32_t kAudioSourceLineLimit = 200;

// What one line says; both parts may be present.
struct AudioLineFindings {
  std::optional<std::string> failure_state;  // "start_timeout" or "hr_..."
  bool failure_worded = false;
  std::optional<std::string> source_state;   // "src_..."; only looked for when failure-worded
  bool operator==(const AudioLineFindings&) const = default;
};
// Pure; `examine_source` false skips the source look-up (the counter ran out).
AudioLineFindings read_audio_line(std::string_view line, bool examine_source);

class WebRtcLogBridge final : public PlainSink {
 public:
  static bool enabled(std::string_view target) { return target == kWebRtcTarget; }
  void on_line(Level level, std::string_view line) override;
};

// The record handler: ignores other targets, logs up to two events.
void classify_audio_device_failure(std::string_view target, std::string_view line);

// Puts the bridge into the plain-line slot; false when the slot was taken.
// Suits InitOptions::install_plain_bridge.
bool install_webrtc_log_bridge();

}  // namespace qev::log
