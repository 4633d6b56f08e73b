#pragma once
// One peer of the shaped-link call: its own factory gathering on one address,
// 720p video that resists compression and a tone, a frame counter on what
// arrives, and its figures as one JSON object. The near peer runs in the test,
// the far one in rtc_bridge_shaped_peer inside the far namespace; the two
// speak JSON lines (prefixed "@") over the far peer's standard input and output.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "harness.hpp"
#include "media_harness.hpp"
#include "noise_producer.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {

inline constexpr int kShapedWidth = 1280, kShapedHeight = 720;

class ShapedSide {
 public:
  explicit ShapedSide(const std::string& address,
                      std::function<void(std::shared_ptr<IceCandidate>)> on_candidate)
      : factory(PeerConnectionFactory::create_for_tests({{address}, nullptr})) {
    events->on_candidate = std::move(on_candidate);
    pc = *factory->create_peer_connection({}, std::make_unique<RecordingObserver>(events));
  }
  ~ShapedSide() {
    noise.stop();
    tone.stop();
    for (auto& t : watched) std::static_pointer_cast<VideoTrack>(t)->remove_sink(video_sink);
    pc.reset();
  }
  bool add_tracks() {
    return pc->add_track(factory->create_audio_track("audio", audio_source), {"s"}).ok() &&
           pc->add_track(factory->create_video_track("video", video_source), {"s"}).ok();
  }
  void start_media() {
    for (auto& t : pc->transceivers()) {
      if (t->media_type() != MediaType::Video) continue;
      auto track = t->receiver()->track();
      watched.push_back(track);
      std::static_pointer_cast<VideoTrack>(track)->add_sink(video_sink);
    }
    noise.start();
    tone.start();
  }
  bool connected() {
    std::lock_guard lock(events->monitor.mutex());
    return std::find(events->connection.begin(), events->connection.end(),
                     PeerConnectionState::Connected) != events->connection.end();
  }
  // The connection refuses candidates before its remote description, and the
  // other side gathers while its description is still on the way: these wait
  // here, as a signaling channel would hold them.
  void add_remote_candidate(const std::string& mid, int mline, const std::string& text) {
    {
      std::lock_guard lock(candidates_mu_);
      if (!remote_applied_) {
        early_candidates_.push_back({mid, mline, text});
        return;
      }
    }
    apply_candidate({mid, mline, text});
  }
  bool set_remote_description(std::unique_ptr<SessionDescription> description) {
    if (!set_remote(*pc, std::move(description)).success) return false;
    std::vector<RemoteCandidate> early;
    {
      std::lock_guard lock(candidates_mu_);
      remote_applied_ = true;
      early.swap(early_candidates_);
    }
    for (const auto& c : early) apply_candidate(c);
    return true;
  }
  // Running totals: video bytes sent, video frames decoded, RTP packets
  // received and lost per kind, and this side's estimate.
  nlohmann::json figures() {
    const auto report = nlohmann::json::parse(get_stats(*pc).json);
    nlohmann::json out = {{"video_bytes_sent", 0}, {"frames", 0},         {"video_received", 0},
                          {"video_lost", 0},       {"audio_received", 0}, {"audio_lost", 0},
                          {"estimate", 0.0}};
    std::string selected;
    for (const auto& e : report)
      if (e.value("type", "") == "transport") selected = e.value("selectedCandidatePairId", "");
    for (const auto& e : report) {
      const auto type = e.value("type", ""), kind = e.value("kind", "");
      if (type == "outbound-rtp" && kind == "video")
        out["video_bytes_sent"] = e.value("bytesSent", 0ull);
      if (type == "inbound-rtp" && (kind == "video" || kind == "audio")) {
        out[kind + "_received"] = e.value("packetsReceived", 0ull);
        out[kind + "_lost"] = std::max<std::int64_t>(0, e.value("packetsLost", std::int64_t{0}));
      }
      if (type == "candidate-pair" && e.value("id", "") == selected)
        out["estimate"] = e.value("availableOutgoingBitrate", 0.0);
    }
    std::lock_guard lock(video->mu);
    out["frames"] = video->frames;
    return out;
  }

  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<PeerEvents> events = std::make_shared<PeerEvents>();
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoTrackSource> video_source =
      new_video_track_source(kShapedWidth, kShapedHeight, false);
  std::shared_ptr<AudioTrackSource> audio_source = new_audio_track_source({}, 48000, 1, 100);
  NoiseProducer noise{video_source, kShapedWidth, kShapedHeight, 30};
  ToneProducer tone{audio_source, 600.0};
  std::shared_ptr<ReceivedVideo> video = std::make_shared<ReceivedVideo>();
  std::shared_ptr<NativeVideoSink> video_sink =
      new_native_video_sink(std::make_unique<VideoCounter>(video));
  std::vector<std::shared_ptr<MediaStreamTrack>> watched;

 private:
  struct RemoteCandidate {
    std::string mid;
    int mline = 0;
    std::string text;
  };
  // A refused candidate is said, so a call that never connects tells why.
  void apply_candidate(const RemoteCandidate& c) {
    auto candidate = create_ice_candidate(c.mid, c.mline, c.text);
    const auto added = candidate.ok() ? add_candidate(*pc, *candidate) : Outcome{};
    if (!added.success)
      fprintf(stderr, "remote candidate refused: %s (%s)\n", c.text.c_str(),
              added.error.message.c_str());
  }

  std::mutex candidates_mu_;
  bool remote_applied_ = false;                    // guarded by candidates_mu_
  std::vector<RemoteCandidate> early_candidates_;  // guarded by candidates_mu_
};

// One protocol line: "@" and a JSON object.
inline std::string shaped_line(const nlohmann::json& message) {
  return "@" + message.dump() + "\n";
}

}  // namespace rtc_bridge::test
