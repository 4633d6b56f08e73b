#pragma once
// The stack's statistics report as typed entries, and what the backend derives
// from it: the audio sample, the codec of each sending video mid, the
// candidate types of the selected pair and the connection summary. A member
// missing from an entry reads as 0, empty text or false; a report that does
// not read as JSON is an empty report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/rtc/audio_epoch.hpp"
#include "qev/rtc/statistics.hpp"
#include "qev/rtc/types.hpp"

namespace qev::rtc::native::impl {

struct StatsReport {
  struct Transport {
    std::string selected_pair_id;
  };
  struct Pair {
    std::string id, local_id, remote_id;
    bool nominated = false;
    bool succeeded = false;
    double round_trip_time = 0.0;
    double available_outgoing_bitrate = 0.0;
  };
  struct Candidate {
    std::string id, type;
  };
  struct Codec {
    std::string id, mime_type;
  };
  struct Outbound {
    std::string kind, mid, codec_id, encoder_implementation, quality_limitation_reason;
    bool active = false;
    std::uint64_t packets_sent = 0, bytes_sent = 0;
    std::uint32_t frames_encoded = 0, frame_width = 0, frame_height = 0;
    double frames_per_second = 0.0, target_bitrate = 0.0;
  };
  struct Inbound {
    std::string kind, mid, decoder_implementation;
    std::uint32_t frames_decoded = 0, frame_width = 0, frame_height = 0;
    std::uint64_t packets_received = 0;
    std::int64_t packets_lost = 0;
  };
  struct MediaSource {
    std::string kind;
    double audio_level = 0.0, total_audio_energy = 0.0, total_samples_duration = 0.0;
  };

  std::vector<Transport> transports;
  std::vector<Pair> pairs;
  std::vector<Candidate> candidates;  // local and remote alike, in report order
  std::vector<Codec> codecs;
  std::vector<Outbound> outbound;
  std::vector<Inbound> inbound;
  std::vector<MediaSource> media_sources;
};

StatsReport parse_stats_report(std::string_view json);

// The audio figures of a report (the caller checks that the connection is
// open and connected); none without any audio entry.
std::optional<AudioSample> audio_sample_of(const StatsReport& report);

// Candidate types (local, remote) of the selected pair; (255, 255) without one.
std::pair<std::uint8_t, std::uint8_t> selected_pair_of(const StatsReport& report);

// Sending video mid to its codec; none where the codec is unknown or ambiguous.
using CodecMap = std::map<std::string, std::optional<VideoCodec>>;
CodecMap codec_map_of(const StatsReport& report);

ConnectionStats connection_stats_of(const StatsReport& report);

// A codec map and when it was made, in nanoseconds since the connection was created.
struct StatsCache {
  std::uint64_t taken_ns = 0;
  CodecMap codecs;
};
// The cached codec of `mid` while the cache is at most 2 s old at `now_ns`.
std::optional<VideoCodec> cached_codec(const std::optional<StatsCache>& cache, std::uint64_t now_ns,
                                       const std::string& mid);

}  // namespace qev::rtc::native::impl
