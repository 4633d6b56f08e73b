#pragma once
// The summary a peer connection gives of one statistics report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qev::rtc {

// Candidate types of a selected pair: host 0, srflx 1, prflx 2, relay 3,
// unknown 4; no pair found at all is 255.
inline constexpr std::uint8_t kCandidateUnknown = 4;
inline constexpr std::uint8_t kNoCandidatePair = 255;

// Why an encoder holds back: none 0, cpu 1, bandwidth 2, other 3.
struct OutboundVideoStats {
  std::string mid;
  std::string encoder_implementation;
  std::uint32_t frames_encoded = 0;
  double frames_per_second = 0.0;
  double target_bitrate = 0.0;  // bits per second
  std::uint64_t bytes_sent = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  bool active = false;
  std::uint8_t quality_limitation_reason = 0;
  bool operator==(const OutboundVideoStats&) const = default;
};

struct InboundVideoStats {
  std::string mid;
  std::string decoder_implementation;
  std::uint32_t frames_decoded = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  bool operator==(const InboundVideoStats&) const = default;
};

struct ConnectionStats {
  std::optional<double> available_outgoing_bitrate;  // bits per second, of the selected pair
  std::optional<double> current_round_trip_time;     // seconds, of the selected pair
  std::vector<OutboundVideoStats> outbound_video;    // sorted by mid
  std::vector<InboundVideoStats> inbound_video;      // sorted by mid
  std::uint64_t audio_packets_sent = 0;
  std::uint64_t audio_packets_received = 0;
  std::uint64_t audio_packets_lost = 0;
  std::uint8_t local_candidate_type = kNoCandidatePair;
  std::uint8_t remote_candidate_type = kNoCandidatePair;
  bool operator==(const ConnectionStats&) const = default;
};

}  // namespace qev::rtc
