// The bridge's own figures in the statistics, and the stack's RTP entries put
// right: under BUNDLE every one of them says "video" and points at one codec,
// so kind, mid and codec come from the SSRC each branch of ours uses.
#include "media/media_stats.hpp"

#include <map>
#include <vector>

#include "media/branches.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::impl {
namespace {

// What one SSRC belongs to, gathered before the RTP entries are rewritten.
struct Owner {
  std::string mid;
  MediaType kind;
  std::shared_ptr<BranchStats> stats;
  bool outbound;
  // The send gate for an outbound stream; a received one is entered as true.
  bool active;
  // Copied: a received stream's names are written when it resolves.
  std::string mime_type;
  std::string implementation;
  std::uint64_t dropped = 0;  // by the branch's bounded queue
};

// The average since the first frame, not the current rate. N frames span N - 1 intervals: 31
// frames over 1000000 us give 30. Fewer than two frames, or no time between them, give 0.
double frames_per_second(const BranchStats& s) {
  const auto first = s.first_frame_us.load(), last = s.last_frame_us.load();
  const auto frames = s.frames.load();
  if (frames < 2 || last <= first) return 0.0;
  return static_cast<double>(frames - 1) * 1e6 / static_cast<double>(last - first);
}

}  // namespace

// Works in two passes: the first maps each branch's SSRC to its owner and adds a source entry per
// send branch, the second looks up each RTP entry by SSRC and overwrites its fields in place.
void amend_media_stats(nlohmann::json& entries, PcCore& pc) {
  std::map<std::uint32_t, Owner> by_ssrc;
  for (auto& state : pc.transceiver_list()) {
    std::shared_ptr<SendBranch> send;
    {
      // The shared pointer taken under the lock keeps the branch alive for the reads below.
      std::lock_guard lock(state->mu);
      send = state->send_branch;
    }
    const std::string mid = state->mid();
    if (send) {
      // Read once, so the owner record and the source entry carry the same figure.
      const std::uint64_t dropped = dropped_by(send->appsrc, *send->stats);
      by_ssrc[send->stats->ssrc] = {mid, state->kind, send->stats, true, send->gate.load(),
                                    send->stats->mime_type, send->stats->implementation, dropped};
      if (state->kind == MediaType::Audio) {
        // Level, energy and duration are read under one lock so they belong together; the video
        // figures are loaded one by one.
        std::lock_guard lock(send->stats->audio_mu);
        entries.push_back({{"type", "media-source"}, {"id", "qev-media-source-" + mid}, {"kind", "audio"},
                           {"audioLevel", send->stats->audio_level},
                           {"totalAudioEnergy", send->stats->total_energy},
                           {"totalSamplesDuration", send->stats->total_duration}, {"framesDropped", dropped}});
      } else {
        entries.push_back({{"type", "media-source"}, {"id", "qev-media-source-" + mid}, {"kind", "video"},
                           {"width", send->stats->width.load()}, {"height", send->stats->height.load()},
                           {"frames", send->stats->frames.load()}, {"framesDropped", dropped}});
      }
    }
  }
  std::vector<std::shared_ptr<ReceiveBranch>> streams;
  {
    std::lock_guard lock(pc.mu);
    // Copied so that pc.mu is not held while each stream's resolve_mu is taken.
    streams = pc.pending_streams;
  }
  for (auto& stream : streams) {
    std::lock_guard lock(stream->resolve_mu);
    auto state = stream->state.lock();
    // A stream has no transceiver until it is resolved, and an SSRC of 0 means its caps named
    // none; neither can be matched to an entry.
    if (!state || stream->stats->ssrc == 0) continue;
    by_ssrc[stream->stats->ssrc] = {state->mid(), stream->kind, stream->stats, false, true,
                                    stream->stats->mime_type, stream->stats->implementation,
                                    dropped_by(stream->decode_src, *stream->stats)};
  }
  // Codec entries are collected apart, since appending to the array while looping over it would
  // invalidate the iterators.
  nlohmann::json codecs = nlohmann::json::array();
  for (auto& e : entries) {
    const std::string type = e.value("type", "");
    if (type != "inbound-rtp" && type != "outbound-rtp") continue;
    auto it = by_ssrc.find(e.value("ssrc", 0u));
    // An entry whose SSRC no branch here uses stays as the stack wrote it.
    if (it == by_ssrc.end()) continue;
    const Owner& o = it->second;
    const auto& s = *o.stats;
    // The direction is part of the id, so mid 0 gives qev-codec-out-0 and qev-codec-in-0 when it
    // both sends and receives.
    const std::string codec_id = std::string("qev-codec-") + (o.outbound ? "out-" : "in-") + o.mid;
    e["kind"] = o.kind == MediaType::Video ? "video" : "audio";
    e["mid"] = o.mid;
    e["codecId"] = codec_id;
    codecs.push_back({{"type", "codec"}, {"id", codec_id}, {"mimeType", o.mime_type}});
    // Packets the bounded queue before the decoder dropped as the oldest.
    if (!o.outbound) e["packetsDiscarded"] = o.dropped;
    // Audio ends here: for a received audio stream the frames counter counts samples per channel,
    // which would be wrong as a number of decoded pictures.
    if (o.kind != MediaType::Video) continue;
    if (o.outbound) {
      e["encoderImplementation"] = o.implementation;
      e["framesEncoded"] = s.frames.load();
      e["frameWidth"] = s.width.load();
      e["frameHeight"] = s.height.load();
      e["framesPerSecond"] = frames_per_second(s);
      e["qualityLimitationReason"] = "none";
      e["active"] = o.active;
    } else {
      e["decoderImplementation"] = o.implementation;
      e["framesDecoded"] = s.frames.load();
      e["frameWidth"] = s.width.load();
      e["frameHeight"] = s.height.load();
    }
  }
  for (auto& c : codecs) entries.push_back(std::move(c));
}

}  // namespace rtc_bridge::impl
