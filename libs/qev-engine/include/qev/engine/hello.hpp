#pragma once
// The codec order of an outgoing screen track for one receiving peer, from
// the decoders that peer announced in its hello.
#include <optional>
#include <vector>

#include "qev/proto/ctl_records.hpp"
#include "qev/rtc/types.hpp"

namespace qev::engine {

// VP9 with no profile-id, or profile-id exactly "0".
bool is_vp9_profile0(const rtc::CodecCapability& entry);

// VP9 profile 0 first when the peer decodes VP9; then AV1 when every viewer
// decodes it, the peer does and `processors` >= 8; then VP8; then the rest.
std::vector<rtc::CodecCapability> screen_codec_preferences(std::vector<rtc::CodecCapability> entries,
                                                           const std::optional<std::vector<proto::VideoCodec>>& decoders,
                                                           bool every_viewer_decodes_av1, unsigned processors);

// The distinct video codecs of the factory's capabilities, in first-seen order.
std::vector<proto::VideoCodec> decodable_codecs(const std::vector<rtc::CodecCapability>& entries);

}  // namespace qev::engine
