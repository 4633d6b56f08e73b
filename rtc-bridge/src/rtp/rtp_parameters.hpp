#pragma once
// Sender parameters: what get_parameters reports (from the negotiated local
// description) and the checks set_parameters applies before accepting a change.
#include <optional>

#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/records.hpp"

namespace rtc_bridge::impl {

// Codecs, header extensions and RTCP settings of the m-line with `mid`;
// empty lists when the description has no such m-line.
void describe_media(const GstSDPMessage* sdp, const std::string& mid, RtpParameters& out);

// The default single encoding of a sender.
RtpEncodingParameters default_encoding(std::uint32_t ssrc);

// The refusal of a change from `current` to `next`, or nullopt when it is allowed.
std::optional<RtcError> check_parameter_change(const RtpParameters& current, const RtpParameters& next,
                                               MediaType kind);

}  // namespace rtc_bridge::impl
