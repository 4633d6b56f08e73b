/*
 * Turns error and call-end values into text. Debug texts nest from the call's end through its
 * failure to the relay configuration error, while message() yields German sentences. The switches
 * have no default label, so a compiler can warn about an unhandled enumerator, and the return
 * after each one covers a value outside the enumeration.
 */
#include "qev/engine/errors.hpp"

namespace qev::engine {

std::string_view debug_name(core::TurnConfigError e) {
  switch (e) {
    case core::TurnConfigError::UrlMissing: return "UrlMissing";
    case core::TurnConfigError::UrlScheme: return "UrlScheme";
    case core::TurnConfigError::HostMissing: return "HostMissing";
    case core::TurnConfigError::UsernameMissing: return "UsernameMissing";
    case core::TurnConfigError::CredentialMissing: return "CredentialMissing";
  }
  return "UrlMissing";
}

std::string debug_text(const Failure& f) {
  switch (f.kind) {
    case FailureKind::RoomFull: return "RoomFull";
    case FailureKind::SignalingRefused: return "SignalingRefused";
    case FailureKind::ForcedRelayInvalid:
      // The turn field is read for this kind only. Within a fatal end, a missing host reads
      // CallFatal(ForcedRelayInvalid(HostMissing)).
      return fmt::format("ForcedRelayInvalid({})", debug_name(f.turn));
  }
  return "SignalingRefused";
}

std::string debug_text(const CallEnd& e) {
  if (e.kind == CallEnd::Kind::Left) return "Left";
  return fmt::format("CallFatal({})", debug_text(e.failure));
}

std::string message(const ConfigError& e) {
  switch (e.kind) {
    case ConfigError::Kind::Signaling: return "Die Adresse des Signaling-Servers ist ungültig.";
    // The wording for ICE errors comes from the rtc layer; the other two are fixed here.
    case ConfigError::Kind::Ice: return rtc::display(e.ice);
    case ConfigError::Kind::DisplayName: return "Der Anzeigename ist zu lang.";
  }
  return "Die Adresse des Signaling-Servers ist ungültig.";
}

std::string_view text(FailureArea a) {
  switch (a) {
    case FailureArea::Screen: return "Screen";
    case FailureArea::Camera: return "Camera";
    case FailureArea::Audio: return "Audio";
    case FailureArea::File: return "File";
  }
  return "Screen";
}

std::string_view text(FeatureFailureReason r) {
  switch (r) {
    case FeatureFailureReason::Denied: return "Denied";
    case FeatureFailureReason::Unavailable: return "Unavailable";
    case FeatureFailureReason::Failed: return "Failed";
    case FeatureFailureReason::LimitExceeded: return "LimitExceeded";
    case FeatureFailureReason::CurtainUnguaranteed: return "CurtainUnguaranteed";
  }
  return "Denied";
}

}  // namespace qev::engine
