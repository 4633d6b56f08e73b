#pragma once
// Why a call ended and what went wrong in it, as the user reads it: the end
// text and key of a call, the peer failure texts, the error records of failed
// call features, and the toasts that refuse a recording-consent step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qev/engine/errors.hpp"
#include "qev/engine/events.hpp"
#include "qev/forms/snapshot_sections.hpp"

namespace qev::app::calls {

// The end of a call in the `join` section: a text and a key, each optional.
struct EndResult {
  std::optional<std::string> text;
  std::optional<std::string> key;
  bool operator==(const EndResult&) const = default;
};

// The end text and key of a call-ending failure.
EndResult failure_user_text(const engine::Failure& failure);
// The end of a call whose event queue closed without an end report.
EndResult service_stopped();

// A participant's failure code (255 none): its error text, and the `status`
// reason kind for the codes that have one.
std::string_view peer_failure_text(std::uint8_t code);
std::optional<forms::StatusReasonKind> peer_reason_kind(std::uint8_t code);
// The peer error entry of a participant with a failure code.
forms::ErrorEntry peer_error_entry(std::string_view participant_id, std::uint8_t code);

// The error record of a failed call feature: id "feature:<kind>", text
// "<area text>: <reason text>".
forms::ErrorEntry feature_failure_entry(engine::FailureArea kind,
                                        engine::FeatureFailureReason reason);

// The toast text that refuses a recording-consent step (kind error, key "recording-consent").
std::string_view consent_refusal_text(engine::RecordingNoticeReason reason);
inline constexpr std::string_view kConsentToastKey = "recording-consent";

inline constexpr std::string_view kAudioShutdownId = "audio:shutdown";
inline constexpr std::string_view kAudioShutdownText =
    "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.";
inline constexpr std::string_view kControlToastId = "control-toast";
inline constexpr std::string_view kControlReleaseId = "control:release";

}  // namespace qev::app::calls
