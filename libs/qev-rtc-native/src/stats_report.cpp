/*
 * Turns the stack's JSON statistics into a flat `StatsReport` and derives from it the audio
 * sample, the selected candidate pair, the codec per mid and the public connection statistics.
 * Parsing does not fail: malformed JSON gives an empty report, and a missing or mistyped field
 * reads as empty, false or zero. The derivations therefore have to decide what a zero or an empty
 * id means. They work on the report alone and share no state, so they need no lock. `cached_codec`
 * reads a codec map stored earlier and applies an age limit.
 */
#include "stats_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qev::rtc::native::impl {
namespace {

using Json = nlohmann::json;

std::string text_of(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

double real_of(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Counters: negative or fractional values do not count up.
std::uint64_t count_of(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) return 0;
  // Tested first because `is_number_integer` is also true for unsigned values, and reading a large
  // one as signed would make it negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(it->get<std::int64_t>()) : 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The bound lies just below 2^64 (about 1.845e19), since casting a larger double is undefined.
    // NaN fails both comparisons and gives 0; 12.9 gives 12.
    return v > 0 && v < 1.8e19 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

std::uint32_t count32_of(const Json& e, const char* key) {
  // Clamps instead of wrapping: 5,000,000,000 becomes 4,294,967,295, not 705,032,704.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count_of(e, key), 0xFFFF'FFFFu));
}

std::int64_t signed_of(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double v = it->get<double>();
  // 9e18 stays inside the signed 64-bit range (about 9.22e18), so the cast is defined; -2.7
  // becomes -2, and NaN or infinity becomes 0.
  return std::isfinite(v) && std::abs(v) < 9e18 ? static_cast<std::int64_t>(v) : 0;
}

std::uint8_t candidate_type(std::string_view type) {
  if (type == "host") return 0;
  if (type == "srflx") return 1;
  if (type == "prflx") return 2;
  if (type == "relay") return 3;
  return kCandidateUnknown;
}

std::uint8_t limitation_reason(std::string_view reason) {
  if (reason == "cpu") return 1;
  if (reason == "bandwidth") return 2;
  if (reason == "other") return 3;
  // Covers "none", a missing field and reasons not listed above.
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against `max - b`, which cannot underflow, because `a + b` could already have
  // wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string selected_pair_id(const StatsReport& report) {
  for (const auto& t : report.transports)
    if (!t.selected_pair_id.empty()) return t.selected_pair_id;
  return {};
}

// Byte-wise, a prefix first; stable.
template <class T>
void sort_by_mid(std::vector<T>& list) {
  // Mids compare as text, so "1" comes before "10" and "10" before "9". Streams that share a mid
  // keep their order from the report.
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.mid < b.mid; });
}

}  // namespace

StatsReport parse_stats_report(std::string_view json) {
  StatsReport out;
  // With exceptions turned off, malformed input yields a discarded value, which is not an array
  // and so ends in the empty report.
  const Json doc = Json::parse(json, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    const std::string type = text_of(e, "type");
    if (type == "transport") {
      out.transports.push_back({text_of(e, "selectedCandidatePairId")});
    } else if (type == "candidate-pair") {
      // Filled by position: the order must match the members of the struct. Swapping the two
      // neighbouring booleans, or the two numbers, would still compile.
      out.pairs.push_back({text_of(e, "id"), text_of(e, "localCandidateId"), text_of(e, "remoteCandidateId"),
                           flag_of(e, "nominated"), text_of(e, "state") == "succeeded",
                           real_of(e, "currentRoundTripTime"), real_of(e, "availableOutgoingBitrate")});
    } else if (type == "local-candidate" || type == "remote-candidate") {
      out.candidates.push_back({text_of(e, "id"), text_of(e, "candidateType")});
    } else if (type == "codec") {
      out.codecs.push_back({text_of(e, "id"), text_of(e, "mimeType")});
    } else if (type == "outbound-rtp") {
      StatsReport::Outbound o;
      o.kind = text_of(e, "kind");
      o.mid = text_of(e, "mid");
      o.codec_id = text_of(e, "codecId");
      o.encoder_implementation = text_of(e, "encoderImplementation");
      o.quality_limitation_reason = text_of(e, "qualityLimitationReason");
      o.active = flag_of(e, "active");
      o.packets_sent = count_of(e, "packetsSent");
      o.bytes_sent = count_of(e, "bytesSent");
      o.frames_encoded = count32_of(e, "framesEncoded");
      o.frame_width = count32_of(e, "frameWidth");
      o.frame_height = count32_of(e, "frameHeight");
      o.frames_per_second = real_of(e, "framesPerSecond");
      o.target_bitrate = real_of(e, "targetBitrate");
      out.outbound.push_back(std::move(o));
    } else if (type == "inbound-rtp") {
      StatsReport::Inbound i;
      i.kind = text_of(e, "kind");
      i.mid = text_of(e, "mid");
      i.decoder_implementation = text_of(e, "decoderImplementation");
      i.frames_decoded = count32_of(e, "framesDecoded");
      i.frame_width = count32_of(e, "frameWidth");
      i.frame_height = count32_of(e, "frameHeight");
      i.packets_received = count_of(e, "packetsReceived");
      // Signed because RTP loss can go below zero when duplicates arrive.
      i.packets_lost = signed_of(e, "packetsLost");
      out.inbound.push_back(std::move(i));
    } else if (type == "media-source") {
      out.media_sources.push_back({text_of(e, "kind"), real_of(e, "audioLevel"), real_of(e, "totalAudioEnergy"),
                                   real_of(e, "totalSamplesDuration")});
    }
  }
  return out;
}

std::optional<AudioSample> audio_sample_of(const StatsReport& report) {
  const StatsReport::MediaSource* source = nullptr;
  for (const auto& m : report.media_sources)
    if (m.kind == "audio") {
      source = &m;
      break;
    }
  // Stays empty without an audio stream, which keeps "no sender" apart from "sent 0 packets".
  // Streams with 100 and 50 packets give 150.
  std::optional<std::uint64_t> sent;
  for (const auto& o : report.outbound)
    if (o.kind == "audio") sent = saturating_add(sent.value_or(0), o.packets_sent);
  if (!sent && !source) return std::nullopt;
  AudioSample sample;
  sample.sent_total = sent;
  if (source) {
    // A field missing from the JSON was read as 0.0 and so counts as present; only negative and
    // non-finite values are dropped.
    auto present = [](double v) { return std::isfinite(v) && v >= 0.0 ? std::optional<double>(v) : std::nullopt; };
    sample.total_audio_energy = present(source->total_audio_energy);
    sample.total_samples_duration = present(source->total_samples_duration);
    // Zero, which is also what a missing level reads as, leaves `audio_level` unset. A level of
    // 1.5 is cut to 1.0.
    if (std::isfinite(source->audio_level) && source->audio_level > 0.0)
      sample.audio_level = static_cast<float>(std::min(source->audio_level, 1.0));
  }
  return sample;
}

std::pair<std::uint8_t, std::uint8_t> selected_pair_of(const StatsReport& report) {
  const std::string id = selected_pair_id(report);
  const StatsReport::Pair* pair = nullptr;
  for (const auto& p : report.pairs) {
    // Without a transport's id, the first nominated and succeeded pair is taken. With an id only
    // that pair will do: if it is not in the report, the result is no pair, not the fallback.
    if (id.empty() ? (p.nominated && p.succeeded) : p.id == id) {
      pair = &p;
      break;
    }
  }
  if (!pair) return {kNoCandidatePair, kNoCandidatePair};
  auto type_of = [&](const std::string& candidate_id) {
    for (const auto& c : report.candidates)
      if (c.id == candidate_id) return candidate_type(c.type);
    return kCandidateUnknown;
  };
  return {type_of(pair->local_id), type_of(pair->remote_id)};
}

CodecMap codec_map_of(const StatsReport& report) {
  CodecMap out;
  for (const auto& o : report.outbound) {
    // Streams that are inactive or have sent nothing yet are left out, so they cannot blur the
    // codec of the one that is sending.
    if (o.kind != "video" || !o.active || o.packets_sent == 0 || o.mid.empty()) continue;
    std::optional<VideoCodec> codec;
    int matches = 0;
    for (const auto& c : report.codecs)
      if (c.id == o.codec_id) {
        ++matches;
        codec = video_codec_from_mime(c.mime_type);
      }
    // A codec id that is unknown or listed twice proves nothing, so the mid is recorded without a
    // codec.
    if (matches != 1) codec.reset();
    auto [it, inserted] = out.emplace(o.mid, codec);
    // Streams that share a mid must agree. Once cleared the entry stays cleared: codecs A, B, A
    // end with none, because the third A differs from the empty value.
    if (!inserted && it->second != codec) it->second.reset();
  }
  return out;
}

ConnectionStats connection_stats_of(const StatsReport& report) {
  ConnectionStats out;
  const std::string id = selected_pair_id(report);
  if (!id.empty()) {
    for (const auto& p : report.pairs) {
      if (p.id != id) continue;
      // Zero means not reported, so the optional stays empty. If the id occurs twice, the first
      // positive value is kept.
      if (!out.available_outgoing_bitrate && p.available_outgoing_bitrate > 0)
        out.available_outgoing_bitrate = p.available_outgoing_bitrate;
      if (!out.current_round_trip_time && p.round_trip_time > 0) out.current_round_trip_time = p.round_trip_time;
    }
  }
  for (const auto& i : report.inbound) {
    if (i.kind == "audio") {
      out.audio_packets_received = saturating_add(out.audio_packets_received, i.packets_received);
      // Skips negative loss, which the cast to unsigned would turn into a huge count.
      if (i.packets_lost >= 1)
        out.audio_packets_lost = saturating_add(out.audio_packets_lost, static_cast<std::uint64_t>(i.packets_lost));
    } else if (i.kind == "video") {
      out.inbound_video.push_back({i.mid, i.decoder_implementation, i.frames_decoded, i.frame_width, i.frame_height});
    }
  }
  for (const auto& o : report.outbound) {
    if (o.kind == "audio") {
      out.audio_packets_sent = saturating_add(out.audio_packets_sent, o.packets_sent);
    } else if (o.kind == "video") {
      out.outbound_video.push_back({o.mid, o.encoder_implementation, o.frames_encoded, o.frames_per_second,
                                    o.target_bitrate, o.bytes_sent, o.frame_width, o.frame_height, o.active,
                                    limitation_reason(o.quality_limitation_reason)});
    }
  }
  sort_by_mid(out.outbound_video);
  sort_by_mid(out.inbound_video);
  // `selected_pair_of` has a fallback for a missing transport id, so the candidate types can be
  // known while bitrate and round trip time above stay empty.
  std::tie(out.local_candidate_type, out.remote_candidate_type) = selected_pair_of(report);
  return out;
}

std::optional<VideoCodec> cached_codec(const std::optional<StatsCache>& cache, std::uint64_t now_ns,
                                       const std::string& mid) {
  constexpr std::uint64_t kFreshNs = 2'000'000'000;
  // The check for a stamp later than `now_ns` must precede the subtraction, which would wrap. An
  // age of exactly 2 s still counts as fresh: taken at 5 s, the map serves until 7 s. Both times
  // must count from the connection's creation, as `since_created_ns` does.
  if (!cache || cache->taken_ns > now_ns || now_ns - cache->taken_ns > kFreshNs) return std::nullopt;
  auto it = cache->codecs.find(mid);
  // A mid that is absent and one recorded without a codec look the same to the caller.
  return it == cache->codecs.end() ? std::nullopt : it->second;
}

}  // namespace qev::rtc::native::impl
