#pragma once
// What a transceiver's requested direction lets this side do.
#include "rtc_bridge/enums.hpp"

namespace rtc_bridge::impl {

inline bool sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::SendRecv || d == RtpTransceiverDirection::SendOnly;
}

inline bool receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::SendRecv || d == RtpTransceiverDirection::RecvOnly;
}

inline RtpTransceiverDirection make_direction(bool send, bool recv) {
  if (send && recv) return RtpTransceiverDirection::SendRecv;
  if (send) return RtpTransceiverDirection::SendOnly;
  if (recv) return RtpTransceiverDirection::RecvOnly;
  return RtpTransceiverDirection::Inactive;
}

}  // namespace rtc_bridge::impl
