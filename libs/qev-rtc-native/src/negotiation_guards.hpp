#pragma once
// Which negotiation requests the backend lets through to the stack in each
// signaling state; a refusal names why. Pure functions of the state.
#include <optional>

#include "qev/rtc/error.hpp"
#include "qev/rtc/types.hpp"

namespace qev::rtc::native::impl {

// Closed passes where the stack itself refuses.
inline std::optional<RtcError> offer_guard(SignalingState s) {
  switch (s) {
    case SignalingState::Stable:
    case SignalingState::HaveLocalOffer:  // a new offer replaces the pending one
    case SignalingState::Closed: return std::nullopt;
    case SignalingState::HaveLocalPrAnswer:
    case SignalingState::HaveRemoteOffer:
    case SignalingState::HaveRemotePrAnswer:
      return RtcError::invalid_state("an offer is made in the stable state or over the pending local offer");
  }
  return RtcError::invalid_state("an offer is made in the stable state or over the pending local offer");
}

inline std::optional<RtcError> answer_guard(SignalingState s) {
  if (s == SignalingState::HaveRemoteOffer) return std::nullopt;
  return RtcError::invalid_state("there is no remote offer to answer");
}

inline std::optional<RtcError> remote_description_guard(SdpKind kind, SignalingState s) {
  if (kind == SdpKind::Answer) {
    if (s == SignalingState::HaveLocalOffer) return std::nullopt;
    return RtcError::invalid_state("an answer needs a pending local offer");
  }
  // Glare is the engine's to resolve: the polite side rolls back first.
  if (s == SignalingState::HaveLocalOffer || s == SignalingState::HaveLocalPrAnswer)
    return RtcError::invalid_state("an offer cannot be applied over a pending local offer; roll back first");
  return std::nullopt;
}

inline std::optional<RtcError> rollback_guard(SignalingState s) {
  if (s == SignalingState::Stable) return RtcError::invalid_state("there is nothing to roll back");
  return std::nullopt;
}

}  // namespace qev::rtc::native::impl
