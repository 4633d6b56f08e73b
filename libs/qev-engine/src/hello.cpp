/*
 * Turns the codec entries of the media library into what the session announces and prefers. The
 * ordering and the profile test are delegated to the session library; only the list of decodable
 * codecs is built here.
 */
#include "qev/engine/hello.hpp"

#include <algorithm>

#include "qev/session/screen_media.hpp"

namespace qev::engine {

bool is_vp9_profile0(const rtc::CodecCapability& entry) { return session::is_vp9_profile0(entry); }

std::vector<rtc::CodecCapability> screen_codec_preferences(std::vector<rtc::CodecCapability> entries,
                                                           const std::optional<std::vector<proto::VideoCodec>>& decoders,
                                                           bool every_viewer_decodes_av1, unsigned processors) {
  std::optional<proto::Caps> caps;
  // An absent list stays absent, which is different from a present but empty one.
  if (decoders) {
    caps.emplace();
    caps->dec = *decoders;
  }
  return session::screen_codec_order(entries, caps, every_viewer_decodes_av1, processors);
}

std::vector<proto::VideoCodec> decodable_codecs(const std::vector<rtc::CodecCapability>& entries) {
  std::vector<proto::VideoCodec> out;
  for (const auto& e : entries) {
    auto c = rtc::video_codec_from_mime(e.mime_type);
    // Entries whose MIME type maps to no known codec are skipped.
    if (!c) continue;
    // Both enums name the same codecs in the same order.
    const auto codec = static_cast<proto::VideoCodec>(*c);
    // The same codec can be listed several times, for example VP9 with two profiles, and is kept
    // once, at its first position.
    if (std::find(out.begin(), out.end(), codec) == out.end()) out.push_back(codec);
  }
  return out;
}

}  // namespace qev::engine
