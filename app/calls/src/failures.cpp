/*
 * Translates failure codes into the German texts, message keys and error entries that the user
 * interface shows. The functions are pure mappings without shared state, and the entry builders
 * combine the text lookups with an identifier made from the area or the participant. Values
 * outside the known cases get a general fallback instead of an error.
 */
#include "qev/app/calls/failures.hpp"

#include "qev/core/ice_policy.hpp"

namespace qev::app::calls {

using engine::FailureArea;
using engine::FailureKind;
using engine::FeatureFailureReason;
using forms::ErrorArea;
using forms::ErrorClass;
using forms::ErrorEntry;
using forms::StatusReasonKind;

namespace {

// The views point to string literals, so a copy of this struct stays valid after the function
// returns.
struct FeatureArea {
  std::string_view name;
  std::string_view text;
  ErrorArea area;
};

FeatureArea feature_area(FailureArea kind) {
  switch (kind) {
    case FailureArea::Screen:
      return {"screen", "Bildschirmfreigabe", ErrorArea::Share};
    case FailureArea::Camera:
      return {"camera", "Kamera", ErrorArea::Camera};
    case FailureArea::Audio:
      return {"audio", "Audiogerät", ErrorArea::Audio};
    case FailureArea::File:
      return {"files", "Dateiübertragung", ErrorArea::Files};
  }
  // Reached only by a value outside the enumerators, which is then reported as a camera failure.
  return {"camera", "Kamera", ErrorArea::Camera};
}

// Gives the second half of the message; feature_failure_entry puts the area and a colon in front
// of it.
std::string_view feature_reason_text(FeatureFailureReason reason) {
  switch (reason) {
    case FeatureFailureReason::Denied:
      return "Zugriff verweigert.";
    case FeatureFailureReason::Unavailable:
      return "nicht verfügbar.";
    case FeatureFailureReason::Failed:
      return "fehlgeschlagen. Bitte erneut versuchen.";
    case FeatureFailureReason::LimitExceeded:
      return "Grenze überschritten.";
    case FeatureFailureReason::CurtainUnguaranteed:
      return "Der Vorhang konnte nicht garantiert werden. Die Freigabe bleibt gestoppt.";
  }
  return "fehlgeschlagen. Bitte erneut versuchen.";
}

}  // namespace

// Returns the text together with its message key. The turn detail is read only for the forced
// relay case, where it is appended to the sentence.
EndResult failure_user_text(const engine::Failure& failure) {
  switch (failure.kind) {
    case FailureKind::ForcedRelayInvalid:
      return {"TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: " +
                  std::string(core::text(failure.turn)),
              "err.forcedRelayInvalid"};
    case FailureKind::RoomFull:
      return {"Der Raum ist voll (höchstens fünf Teilnehmer).", "err.roomFull"};
    case FailureKind::SignalingRefused:
      return {"Der Signaling-Server hat den Beitritt abgelehnt.", "err.signalingRefused"};
  }
  return {"Der Signaling-Server hat den Beitritt abgelehnt.", "err.signalingRefused"};
}

// Used by the service task when the event queue closes without an end event.
EndResult service_stopped() {
  return {"Der Anrufdienst wurde beendet.", "err.callServiceStopped"};
}

// Accepts a raw number, so unknown codes must be expected; 5, for example, gets the general text
// of the default case.
std::string_view peer_failure_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "Unsigniertes SDP — Gegenseite braucht ein Qev-Update.";
    case 1:
      return "Signatur ungültig — Verbindung wurde unterwegs verändert.";
    case 2:
      return "Identitätswechsel während der Verbindung.";
    case 3:
      return "Die Verbindung zur Gegenseite konnte nicht hergestellt werden.";
    case 4:
      return "Update erforderlich: Die Gegenseite verwendet eine andere Protokollversion.";
    case 6:
      return "Die Gegenseite hat ungültige Nachrichten gesendet.";
    default:
      return "Die Verbindung zur Gegenseite ist fehlgeschlagen.";
  }
}

// Covers fewer codes than the text above: 6 has a sentence of its own but no kind, so the result
// is empty, as it is for unknown codes.
std::optional<StatusReasonKind> peer_reason_kind(std::uint8_t code) {
  switch (code) {
    case 0:
      return StatusReasonKind::UnsignedSdp;
    case 1:
      return StatusReasonKind::BadSignature;
    case 2:
      return StatusReasonKind::IdentityChanged;
    case 3:
      return StatusReasonKind::IceFailed;
    case 4:
      return StatusReasonKind::ProtocolMismatch;
    default:
      return std::nullopt;
  }
}

ErrorEntry peer_error_entry(std::string_view participant_id, std::uint8_t code) {
  ErrorEntry e;
  // The code is not part of the id, so two failures of the same participant share one id even if
  // their texts differ.
  e.id = "peer:" + std::string(participant_id);
  e.text = std::string(peer_failure_text(code));
  e.peer_id = std::string(participant_id);
  e.error_class = ErrorClass::Peer;
  e.area = ErrorArea::Signaling;
  return e;
}

// Builds one entry per area, not per reason. A denied camera gives the id "feature:camera" and the
// text "Kamera: Zugriff verweigert."; a later camera failure has the same id with another text.
ErrorEntry feature_failure_entry(FailureArea kind, FeatureFailureReason reason) {
  const FeatureArea a = feature_area(kind);
  ErrorEntry e;
  e.id = "feature:" + std::string(a.name);
  e.text = std::string(a.text) + ": " + std::string(feature_reason_text(reason));
  e.error_class = ErrorClass::Feature;
  e.area = a.area;
  return e;
}

// The pump shows this text as a toast. A value outside the enumerators is treated like a stale
// round.
std::string_view consent_refusal_text(engine::RecordingNoticeReason reason) {
  using R = engine::RecordingNoticeReason;
  switch (reason) {
    case R::NotRequester:
      return "Nur wer die Aufnahme angefragt hat, kann sie beenden.";
    case R::AlreadyRequested:
      return "Es läuft schon eine Aufnahme-Anfrage.";
    case R::RequesterLeft:
      return "Die Person, die aufnehmen wollte, ist nicht mehr da.";
    case R::ConsentUnsupported:
      return "Nicht alle Teilnehmenden unterstützen die Zustimmungsrunde.";
    case R::RoundStale:
      return "Diese Zustimmungsrunde ist nicht mehr aktuell.";
    case R::RoundTooLarge:
      return "Die Zustimmungsrunde kann nicht dargestellt werden.";
  }
  return "Diese Zustimmungsrunde ist nicht mehr aktuell.";
}

}  // namespace qev::app::calls
