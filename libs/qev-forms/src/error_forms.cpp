/*
 * Maps error and channel enumerations, and the records that carry them, to DebugForm trees for
 * print. Plain values become a bare name, and values with details wrap the forms of their parts,
 * so the overloads call one another from the outside in. Some names come from the tables here and
 * others from the core and rtc libraries.
 */
#include "qev/forms/error_forms.hpp"

#include "tavro/support/enum_names.hpp"

namespace qev::forms {

namespace {

using tavro::support::EnumNames;

// The number in the type is the count of names listed, so adding a name means raising it too.
constexpr EnumNames<PeerFailure, 7> kPeerFailures{
    {"SdpUnsigned", "SdpSignatureInvalid", "IdentityChanged", "IceFailed", "IncompatibleVersion",
     "NegotiationFailed", "ProtocolViolation"}};
constexpr EnumNames<FeatureArea, 4> kFeatureAreas{{"Screen", "Camera", "Audio", "File"}};
constexpr EnumNames<ShareAnnotationKind, 2> kShareAnnotationKinds{{"Share", "Annotation"}};
constexpr EnumNames<core::TurnConfigError, 5> kTurnConfigErrors{
    {"UrlMissing", "UrlScheme", "HostMissing", "UsernameMissing", "CredentialMissing"}};

}  // namespace

DebugForm debug_form(PeerFailure value) {
  return DebugForm::unit(kPeerFailures.text(value, "PeerFailure"));
}
DebugForm debug_form(FeatureArea value) {
  return DebugForm::unit(kFeatureAreas.text(value, "FeatureArea"));
}
DebugForm debug_form(ShareAnnotationKind value) {
  return DebugForm::unit(kShareAnnotationKinds.text(value, "ShareAnnotationKind"));
}
DebugForm debug_form(core::TurnConfigError value) {
  return DebugForm::unit(kTurnConfigErrors.text(value, "TurnConfigError"));
}

// The turn error is read for ForcedRelayInvalid alone, giving for example
// ForcedRelayInvalid(HostMissing).
DebugForm debug_form(const Failure& value) {
  switch (value.kind) {
    case Failure::Kind::RoomFull:
      return DebugForm::unit("RoomFull");
    case Failure::Kind::SignalingRefused:
      return DebugForm::unit("SignalingRefused");
    case Failure::Kind::ForcedRelayInvalid:
      return DebugForm::tuple("ForcedRelayInvalid", debug_form(value.turn));
  }
  // Reached just for a kind outside the three cases. With no default branch, a compiler can warn
  // when a new kind is not handled.
  return DebugForm::unit("Failure");
}

DebugForm debug_form(const CallEnd& value) {
  // Details nest: a fatal end over a full room prints as CallFatal(RoomFull). The failure is
  // ignored for other kinds.
  if (value.kind == CallEnd::Kind::CallFatal)
    return DebugForm::tuple("CallFatal", debug_form(value.failure));
  return DebugForm::unit("Left");
}

DebugForm debug_form(core::RoomMemoryError value) {
  return DebugForm::unit(core::name(value));
}
DebugForm debug_form(rtc::ChannelKind value) {
  return DebugForm::unit(rtc::text(value));
}
DebugForm debug_form(rtc::ChannelProblem value) {
  return DebugForm::unit(rtc::debug_name(value));
}

// The kind decides which accessors are called, so a detail is asked for just under the kind it
// belongs to.
DebugForm debug_form(const rtc::RtcError& value) {
  const std::string_view name = rtc::text(value.kind());
  switch (value.kind()) {
    case rtc::RtcErrorKind::InvalidState:
    case rtc::RtcErrorKind::BadCandidate:
    case rtc::RtcErrorKind::InvalidArgument:
      return DebugForm::tuple(name, DebugForm::text(value.fixed_text()));
    case rtc::RtcErrorKind::Channel:
      return DebugForm::record(name, {{"channel", debug_form(value.channel_kind())},
                                      {"problem", debug_form(value.channel_problem())}});
    case rtc::RtcErrorKind::Engine:
      // The detail text gets a tuple of its own inside the outer one, so the quoted text sits two
      // levels deep.
      return DebugForm::tuple(
          name, DebugForm::tuple("EngineDetail", DebugForm::text(value.engine_detail())));
    // The remaining kinds print as their name with no detail; a new kind that carries one needs
    // its own case above.
    default:
      return DebugForm::unit(name);
  }
}

}  // namespace qev::forms
