#pragma once
// The codecs the bridge can carry, with the payload types our own offers use
// (answers keep the remote offer's), and the GStreamer elements that encode,
// decode, packetize and parse them. A codec is offered only when all of its
// elements are installed.
#include <string>
#include <string_view>
#include <vector>

#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/records.hpp"

namespace rtc_bridge::impl {

struct CodecEntry {
  std::string name;  // as in SDP: "OPUS", "VP8", "VP9", "H264"
  MediaType kind;
  int payload_type;
  int clock_rate;
  int channels;  // 0 for video
  std::vector<StringKeyValue> fmtp;  // in ascending key order
  std::vector<RtcpFeedback> feedback;
  // Element names; alternatives separated by '|' (first installed wins).
  std::string encoder, decoder, payloader, depayloader, parser;
};

// Every codec this build knows, installed or not, in preference order.
const std::vector<CodecEntry>& all_codecs();
// The codecs of `kind` whose elements are all installed.
std::vector<const CodecEntry*> available_codecs(MediaType kind);
// First installed element among the '|' alternatives; empty when none is.
std::string installed_element(std::string_view alternatives);
// Finds by name ignoring ASCII case.
const CodecEntry* find_codec(std::string_view name);

// The RTP header extension that carries the media id, at the id our offers
// give it; an answer takes the id of the remote offer.
inline constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr int kMidExtensionId = 1;
// Transport-wide sequence numbers: the peer's feedback on them drives our
// bandwidth estimate (and theirs, ours).
inline constexpr const char* kTwccExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTwccExtensionId = 3;

// RTP caps of one codec as webrtcbin takes them for codec preferences, at
// `payload_type` (the table's own when negative).
GstStructure* rtp_caps_structure(const CodecEntry& codec, int payload_type = -1);
// The capability record of one codec.
RtpCodecCapability capability_of(const CodecEntry& codec);

}  // namespace rtc_bridge::impl
