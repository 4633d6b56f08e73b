/*
 * Translates WebRTC enumerations between GStreamer's values and the backend's, and turns a GError
 * into an RtcError. The from_gst and to_gst overloads are picked by argument type, keep no state
 * and need no order of calls. Their switches name each value and have no default label, so a
 * compiler that warns about unhandled enumerators can point at a gap. The return after a switch
 * catches a number that matches no case, or a value that breaks out because the other side has no
 * counterpart.
 */
#include "enum_table.hpp"

namespace rtc_bridge::impl {

// A C enumeration can carry a number outside its named values; here such a number reads as Stable,
// and the caller cannot tell it from a real Stable.
SignalingState from_gst(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::Stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::Closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::HaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::HaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::HaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::HaveRemotePrAnswer;
  }
  return SignalingState::Stable;
}

// An unlisted number reads as New, so an unknown state is not taken for a failed or closed
// connection.
IceConnectionState from_gst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

// GStreamer orders these states differently from the ICE ones: 5 is CLOSED here but DISCONNECTED
// there. The two overloads must stay apart, and a cast cannot replace either.
PeerConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

// An unlisted number reads as New, so code that waits for Complete is not released by a state it
// does not know.
IceGatheringState from_gst(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
  }
  return IceGatheringState::New;
}

// GStreamer has no "new" state: a channel that has not opened reads 0.
DataChannelState from_gst(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
  }
  // The 0 of a channel that has not opened matches no case and ends here, so it reports
  // Connecting; any other unlisted number does the same.
  return DataChannelState::Connecting;
}

RtpTransceiverDirection from_gst(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return RtpTransceiverDirection::SendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return RtpTransceiverDirection::SendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return RtpTransceiverDirection::RecvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return RtpTransceiverDirection::Inactive;
    // NONE and Stopped stand for each other in both directions; to_gst below has the matching
    // case, and the two must change together.
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE: return RtpTransceiverDirection::Stopped;
  }
  // Inactive rather than Stopped: an unlisted number means no media flows, but does not claim that
  // the transceiver has ended.
  return RtpTransceiverDirection::Inactive;
}

Priority from_gst(GstWebRTCPriorityType p) {
  switch (p) {
    case GST_WEBRTC_PRIORITY_TYPE_VERY_LOW: return Priority::VeryLow;
    case GST_WEBRTC_PRIORITY_TYPE_LOW: return Priority::Low;
    case GST_WEBRTC_PRIORITY_TYPE_MEDIUM: return Priority::Medium;
    case GST_WEBRTC_PRIORITY_TYPE_HIGH: return Priority::High;
  }
  // Also the answer for 0, which to_gst(Priority) returns when it has no match.
  return Priority::Low;
}

MediaType from_gst(GstWebRTCKind k) {
  switch (k) {
    case GST_WEBRTC_KIND_AUDIO: return MediaType::Audio;
    case GST_WEBRTC_KIND_VIDEO: return MediaType::Video;
    // Breaks out instead of returning, so an unknown kind and an unlisted number both become Data.
    case GST_WEBRTC_KIND_UNKNOWN: break;
  }
  return MediaType::Data;
}

SdpType from_gst(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return SdpType::Offer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SdpType::PrAnswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SdpType::Answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SdpType::Rollback;
  }
  return SdpType::Offer;
}

// Inverse of the overload above for the four named types; both sides fall back to an offer.
GstWebRTCSDPType to_gst(SdpType t) {
  switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::PrAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// Each of the five directions survives a trip through to_gst and back through from_gst, Stopped by
// way of NONE.
GstWebRTCRTPTransceiverDirection to_gst(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::SendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::SendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::RecvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case RtpTransceiverDirection::Inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    case RtpTransceiverDirection::Stopped: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
  }
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

GstWebRTCPriorityType to_gst(Priority p) {
  switch (p) {
    case Priority::VeryLow: return GST_WEBRTC_PRIORITY_TYPE_VERY_LOW;
    case Priority::Low: return GST_WEBRTC_PRIORITY_TYPE_LOW;
    case Priority::Medium: return GST_WEBRTC_PRIORITY_TYPE_MEDIUM;
    case Priority::High: return GST_WEBRTC_PRIORITY_TYPE_HIGH;
  }
  // 0 is none of GStreamer's named priorities, so a caller can test for it before using the
  // result. Passed back through from_gst it would come out as Low, so a priority above High does
  // not survive the round trip.
  return static_cast<GstWebRTCPriorityType>(0);
}

GstWebRTCKind to_gst(MediaType k) {
  switch (k) {
    case MediaType::Audio: return GST_WEBRTC_KIND_AUDIO;
    case MediaType::Video: return GST_WEBRTC_KIND_VIDEO;
    // GStreamer's kinds cover only audio and video, so Data goes out as UNKNOWN, which from_gst
    // reads back as Data.
    case MediaType::Data: break;
  }
  return GST_WEBRTC_KIND_UNKNOWN;
}

// Starts from InternalError and refines it only when the error belongs to GStreamer's WebRTC
// domain and its code is listed. The error is only read and its message copied, so the caller
// still owns it and may free it afterwards.
RtcError rtc_error_from(const GError* error) {
  RtcError out;
  out.type = RtcErrorType::InternalError;
  // GStreamer calls may fail without filling in a GError; the record then still carries a type and
  // some text.
  if (!error) {
    out.message = "unknown error";
    return out;
  }
  // A std::string must not be built from a null pointer, so a missing message becomes an empty
  // one.
  out.message = error->message ? error->message : "";
  // The header declares the domain's quark function without C linkage; its name is stable.
  if (error->domain != g_quark_from_static_string("gst-webrtc-error-quark")) return out;
  // Codes are unique only within their domain, so this switch may run only after the domain check.
  // An error from another domain has already returned as InternalError with its message kept.
  switch (static_cast<GstWebRTCError>(error->code)) {
    case GST_WEBRTC_ERROR_DATA_CHANNEL_FAILURE:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::DataChannelFailure;
      break;
    case GST_WEBRTC_ERROR_DTLS_FAILURE:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::DtlsFailure;
      break;
    case GST_WEBRTC_ERROR_FINGERPRINT_FAILURE:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::FingerprintFailure;
      break;
    case GST_WEBRTC_ERROR_SCTP_FAILURE:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::SctpFailure;
      break;
    // The one case that sets a detail with a type other than OperationErrorWithData: bad SDP is a
    // syntax error.
    case GST_WEBRTC_ERROR_SDP_SYNTAX_ERROR:
      out.type = RtcErrorType::SyntaxError;
      out.detail = RtcErrorDetail::SdpSyntaxError;
      break;
    case GST_WEBRTC_ERROR_HARDWARE_ENCODER_NOT_AVAILABLE:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::HardwareEncoderNotAvailable;
      break;
    case GST_WEBRTC_ERROR_ENCODER_ERROR:
      out.type = RtcErrorType::OperationErrorWithData;
      out.detail = RtcErrorDetail::HardwareEncoderError;
      break;
    // From here on the type alone says it all, and detail keeps the value RtcError starts with. A
    // code with no case ends up the same way as INTERNAL_FAILURE.
    case GST_WEBRTC_ERROR_INVALID_STATE: out.type = RtcErrorType::InvalidState; break;
    case GST_WEBRTC_ERROR_INTERNAL_FAILURE: out.type = RtcErrorType::InternalError; break;
    case GST_WEBRTC_ERROR_INVALID_MODIFICATION: out.type = RtcErrorType::InvalidModification; break;
    case GST_WEBRTC_ERROR_TYPE_ERROR: out.type = RtcErrorType::InvalidParameter; break;
  }
  return out;
}

}  // namespace rtc_bridge::impl
