#pragma once
// What the descriptions fix for a transceiver: the remote offer's payload
// numbers and media-id extension id (an answer must keep them), the codec an
// answer lets us send, and the stream ids written into our own descriptions.
#include <string>
#include <utility>
#include <vector>

#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/enums.hpp"

namespace rtc_bridge::impl {

struct CodecEntry;
class DescriptionReads;
struct PcCore;
struct TransceiverState;

// The codecs of one m-line that we can carry, each at the first payload number
// the m-line gives it, and the m-line's media-id extension id (0: none).
struct MediaFormats {
  std::vector<std::pair<const CodecEntry*, int>> payload_types;
  int mid_extension_id = 0;
  int twcc_extension_id = 0;  // transport-wide sequence numbers (0: none)
};
MediaFormats read_media_formats(const GstSDPMedia* media, MediaType kind);
int mid_extension_id(const GstSDPMedia* media);
int twcc_extension_id(const GstSDPMedia* media);

// The m-line of `sdp` that belongs to `state`: by media id, else by the index
// the stack or the bridge placed it at.
const GstSDPMedia* media_of(TransceiverState& state, const GstSDPMessage* sdp);
const GstSDPMedia* media_with_mid(const GstSDPMessage* sdp, const std::string& mid);

// The answer of the last completed negotiation (ours or the remote's), or null.
SdpMessagePtr current_answer(const PcCore& pc);
// The same from descriptions read once for an applied description.
const GstSDPMessage* current_answer(DescriptionReads& reads);

// Every id the remote description gives the media-id extension.
std::vector<int> mid_extension_ids(const GstSDPMessage* sdp);

// After a remote offer, each transceiver takes the offer's payload numbers and
// extension id, and one with nothing to send answers receive-only; after a
// completed negotiation, those of the answer, so the stack takes what we send.
void map_remote_media(PcCore& pc, DescriptionReads& reads);

// Writes "a=msid" lines with the stream ids of each sending transceiver in
// place of the stack's own per-SSRC msid attributes.
std::string write_stream_ids(PcCore& pc, const std::string& sdp);

}  // namespace rtc_bridge::impl
