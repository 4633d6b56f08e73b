// The texts a user reads about a failed call, peer or feature.
#include <gtest/gtest.h>

#include "qev/app/calls/failures.hpp"

namespace qev::app::calls {
namespace {

using engine::FailureArea;
using engine::FeatureFailureReason;

// Each failure must give one exact pair of text and key, compared as a whole EndResult, so a
// change to either one fails. The two forced-relay rows differ only in the TurnConfigError: the
// key stays the same, while the English sentence for that error is placed after the German
// lead-in.
TEST(FailureTexts, CallEndingFailures) {
  struct Case {
    engine::Failure failure;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {engine::Failure::forced_relay_invalid(core::TurnConfigError::UrlScheme),
       "TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: TURN URL must use turn: or "
       "turns:.",
       "err.forcedRelayInvalid"},
      {engine::Failure::forced_relay_invalid(core::TurnConfigError::CredentialMissing),
       "TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: TURN credential is missing.",
       "err.forcedRelayInvalid"},
      {engine::Failure::room_full(), "Der Raum ist voll (höchstens fünf Teilnehmer).",
       "err.roomFull"},
      {engine::Failure::signaling_refused(), "Der Signaling-Server hat den Beitritt abgelehnt.",
       "err.signalingRefused"},
  };
  // The loop body is a single statement, and the debug text names the row that failed, since the
  // rows have no label of their own.
  for (const auto& c : cases)
    EXPECT_EQ(failure_user_text(c.failure), (EndResult{c.text, c.key}))
        << engine::debug_text(c.failure);
  // The stopped service takes no engine failure as input, so it has no row in the table above.
  EXPECT_EQ(service_stopped(),
            (EndResult{"Der Anrufdienst wurde beendet.", "err.callServiceStopped"}));
}

// Codes 0 to 4 have both a text of their own and a status reason. Code 6 has its own text but no
// reason, and 5, 7 and 254 share the general text without a reason.
TEST(FailureTexts, PeerFailuresAndTheirStatusReasons) {
  struct Case {
    std::uint8_t code;
    const char* text;
    // Empty means that the code must give no status reason, which is a result to be tested and not
    // a gap in the table.
    std::optional<forms::StatusReasonKind> reason;
  };
  const Case cases[] = {
      {0, "Unsigniertes SDP — Gegenseite braucht ein Qev-Update.",
       forms::StatusReasonKind::UnsignedSdp},
      {1, "Signatur ungültig — Verbindung wurde unterwegs verändert.",
       forms::StatusReasonKind::BadSignature},
      {2, "Identitätswechsel während der Verbindung.", forms::StatusReasonKind::IdentityChanged},
      {3, "Die Verbindung zur Gegenseite konnte nicht hergestellt werden.",
       forms::StatusReasonKind::IceFailed},
      {4, "Update erforderlich: Die Gegenseite verwendet eine andere Protokollversion.",
       forms::StatusReasonKind::ProtocolMismatch},
      {5, "Die Verbindung zur Gegenseite ist fehlgeschlagen.", std::nullopt},
      {6, "Die Gegenseite hat ungültige Nachrichten gesendet.", std::nullopt},
      {7, "Die Verbindung zur Gegenseite ist fehlgeschlagen.", std::nullopt},
      {254, "Die Verbindung zur Gegenseite ist fehlgeschlagen.", std::nullopt},
  };
  for (const auto& c : cases) {
    // The code is cast to int for the message because a std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(peer_failure_text(c.code), c.text) << int(c.code);
    EXPECT_EQ(peer_reason_kind(c.code), c.reason) << int(c.code);
  }
  // The entry's id is the peer id behind "peer:", so the same peer gets the same id.
  const auto e = peer_error_entry("abc", 2);
  EXPECT_EQ(e.id, "peer:abc");
  EXPECT_EQ(e.peer_id, "abc");
  EXPECT_EQ(e.error_class, forms::ErrorClass::Peer);
  EXPECT_EQ(e.area, forms::ErrorArea::Signaling);
}

// The id depends on the area alone: Denied and Failed on the camera both give "feature:camera",
// and only the text tells them apart.
TEST(FailureTexts, FeatureFailureRecords) {
  struct Case {
    FailureArea kind;
    FeatureFailureReason reason;
    const char* id;
    const char* text;
    // Input and output areas are different enums whose names do not always match: Screen becomes
    // Share, and File becomes Files.
    forms::ErrorArea area;
  };
  const Case cases[] = {
      {FailureArea::Camera, FeatureFailureReason::Denied, "feature:camera",
       "Kamera: Zugriff verweigert.", forms::ErrorArea::Camera},
      {FailureArea::Screen, FeatureFailureReason::CurtainUnguaranteed, "feature:screen",
       "Bildschirmfreigabe: Der Vorhang konnte nicht garantiert werden. Die Freigabe bleibt "
       "gestoppt.",
       forms::ErrorArea::Share},
      {FailureArea::Audio, FeatureFailureReason::Unavailable, "feature:audio",
       "Audiogerät: nicht verfügbar.", forms::ErrorArea::Audio},
      {FailureArea::File, FeatureFailureReason::LimitExceeded, "feature:files",
       "Dateiübertragung: Grenze überschritten.", forms::ErrorArea::Files},
      {FailureArea::Camera, FeatureFailureReason::Failed, "feature:camera",
       "Kamera: fehlgeschlagen. Bitte erneut versuchen.", forms::ErrorArea::Camera},
  };
  for (const auto& c : cases) {
    const auto e = feature_failure_entry(c.kind, c.reason);
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.area, c.area) << c.text;
    EXPECT_EQ(e.error_class, forms::ErrorClass::Feature);
    // A feature failure belongs to no peer, unlike the peer entry tested above, which carries the
    // peer id.
    EXPECT_FALSE(e.peer_id.has_value());
  }
}

// Each refusal reason has a sentence of its own, so two reasons that fall together in the mapping
// fail here.
TEST(FailureTexts, ConsentRefusals) {
  using R = engine::RecordingNoticeReason;
  EXPECT_EQ(consent_refusal_text(R::NotRequester),
            "Nur wer die Aufnahme angefragt hat, kann sie beenden.");
  EXPECT_EQ(consent_refusal_text(R::AlreadyRequested), "Es läuft schon eine Aufnahme-Anfrage.");
  EXPECT_EQ(consent_refusal_text(R::RequesterLeft),
            "Die Person, die aufnehmen wollte, ist nicht mehr da.");
  EXPECT_EQ(consent_refusal_text(R::ConsentUnsupported),
            "Nicht alle Teilnehmenden unterstützen die Zustimmungsrunde.");
  EXPECT_EQ(consent_refusal_text(R::RoundStale), "Diese Zustimmungsrunde ist nicht mehr aktuell.");
  EXPECT_EQ(consent_refusal_text(R::RoundTooLarge),
            "Die Zustimmungsrunde kann nicht dargestellt werden.");
}

}  // namespace
}  // namespace qev::app::calls
