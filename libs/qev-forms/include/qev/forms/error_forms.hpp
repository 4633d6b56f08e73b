#pragma once
// The error and failure enumerations whose printing belongs to the
// application layer, and their debug forms. The call engine's and call
// service's own types are not built yet: the values here are the forms'.
#include <cstdint>

#include "qev/core/ice_policy.hpp"
#include "qev/core/room_memory_error.hpp"
#include "qev/forms/debug_form.hpp"
#include "qev/rtc/error.hpp"

namespace qev::forms {

// Why a single peer's connection failed (numbers 0 to 6).
enum class PeerFailure : std::uint8_t {
  SdpUnsigned,
  SdpSignatureInvalid,
  IdentityChanged,
  IceFailed,
  IncompatibleVersion,
  NegotiationFailed,
  ProtocolViolation,
};
// The area of a failed call feature (numbers 0 to 3).
enum class FeatureArea : std::uint8_t { Screen, Camera, Audio, File };
enum class ShareAnnotationKind : std::uint8_t { Share, Annotation };

// A call's fatal failure as the call service prints it.
struct Failure {
  enum class Kind : std::uint8_t { RoomFull, SignalingRefused, ForcedRelayInvalid };
  Kind kind = Kind::RoomFull;
  core::TurnConfigError turn = core::TurnConfigError::UrlMissing;  // ForcedRelayInvalid
  bool operator==(const Failure&) const = default;
};

// How a call ended.
struct CallEnd {
  enum class Kind : std::uint8_t { Left, CallFatal };
  Kind kind = Kind::Left;
  Failure failure;  // CallFatal
  bool operator==(const CallEnd&) const = default;
};

DebugForm debug_form(PeerFailure value);
DebugForm debug_form(FeatureArea value);
DebugForm debug_form(ShareAnnotationKind value);
DebugForm debug_form(core::TurnConfigError value);
DebugForm debug_form(const Failure& value);
DebugForm debug_form(const CallEnd& value);
DebugForm debug_form(core::RoomMemoryError value);
DebugForm debug_form(rtc::ChannelKind value);
DebugForm debug_form(rtc::ChannelProblem value);
DebugForm debug_form(const rtc::RtcError& value);

// The debug text of a value above.
template <class T>
std::string debug_text(const T& value, bool alternate = false) {
  return print(debug_form(value), alternate);
}

}  // namespace qev::forms
