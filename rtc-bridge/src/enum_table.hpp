#pragma once
// The one table between GStreamer's enumeration numbering and the numbering
// the backend expects. Every mapping goes by name, in both directions.
#include "gst/webrtc_gst.hpp"
#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/errors.hpp"

namespace rtc_bridge::impl {

SignalingState from_gst(GstWebRTCSignalingState s);
IceConnectionState from_gst(GstWebRTCICEConnectionState s);
PeerConnectionState from_gst(GstWebRTCPeerConnectionState s);
IceGatheringState from_gst(GstWebRTCICEGatheringState s);
DataChannelState from_gst(GstWebRTCDataChannelState s);
RtpTransceiverDirection from_gst(GstWebRTCRTPTransceiverDirection d);
Priority from_gst(GstWebRTCPriorityType p);
MediaType from_gst(GstWebRTCKind k);
SdpType from_gst(GstWebRTCSDPType t);

GstWebRTCSDPType to_gst(SdpType t);
GstWebRTCRTPTransceiverDirection to_gst(RtpTransceiverDirection d);
// Priorities above High have no GStreamer value: nullopt-like 0.
GstWebRTCPriorityType to_gst(Priority p);
GstWebRTCKind to_gst(MediaType k);

// A GStreamer WebRTC error (domain GST_WEBRTC_ERROR) as the backend's record.
RtcError rtc_error_from(const GError* error);

}  // namespace rtc_bridge::impl
