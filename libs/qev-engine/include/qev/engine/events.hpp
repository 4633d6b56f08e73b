/*
 * Session output is modelled as plain value records, the counterpart of the commands that go in.
 * State travels as a whole snapshot: a `SessionView` with its participants and reactions, handed
 * over through a pointer to const, so a reader can keep an old view while a newer one arrives.
 * Single happenings travel as `ev` records, and `SessionEvent` is their closed list, so a new
 * record needs an entry there too. Door requests, door challenges and recording rounds carry the
 * same identifiers as the matching commands.
 */
#pragma once
// What a session reports to the application: one queue of `SessionEvent`
// records; a turn's events arrive together, followed by a `StateView` when
// anything in the participant view changed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qev/engine/command.hpp"
#include "qev/engine/errors.hpp"
#include "qev/proto/uuid.hpp"
#include "qev/rtc/capture_route.hpp"

namespace qev::engine {

// Sizes both the atomic `Counters` that the session shares and the plain copy in a view, so the
// two keep matching indexes.
inline constexpr std::size_t kCounterCount = 15;
using CounterValues = std::array<std::uint64_t, kCounterCount>;

// Zero is `Direct`, so a zeroed value would claim a direct link; `SessionView` names `Connecting`
// as its start value instead.
enum class ConnectionSummary : std::uint8_t { Direct = 0, Connecting = 1, Relayed = 2, Offline = 3 };

// Equality covers every member, so a field added here takes part in change detection by comparison
// without further code.
struct ParticipantView {
  std::string id;
  std::string name;
  std::optional<std::pair<std::string, std::string>> door_challenge;
  std::optional<std::string> card_contact;
  std::optional<std::string> ovidra_identity;
  bool contact_known = false;
  bool muted = false;
  bool camera = false;
  bool speaking = false;
  bool verified = false;
  std::uint8_t link_detail = 0;
  bool control_open = false;
  bool incompatible = false;
  bool departing = false;
  std::uint8_t link_state = 0;
  std::uint8_t quality = 255;
  std::uint8_t fault = 255;
  bool operator==(const ParticipantView&) const = default;
};

struct ReactionView {
  std::string id;
  std::string sender;
  std::string emoji;
  std::uint64_t deadline = 0;
  bool operator==(const ReactionView&) const = default;
};

// Has no equality of its own, unlike its participants and reactions; two views must be compared
// part by part.
struct SessionView {
  std::vector<ReactionView> reactions;
  std::vector<std::uint8_t> waiting;
  std::uint32_t signaling_attempt = 0;
  bool any_established = false;
  std::uint8_t signaling_view = 2;
  std::string own_id;
  std::string own_name;
  std::optional<std::string> own_ovidra_identity;
  bool muted = false;
  bool camera = false;
  bool speaking = false;
  std::uint8_t muted_speaking_hint = 0;
  std::vector<ParticipantView> participants;
  std::optional<std::string> active_speaker;
  std::uint64_t revision = 0;
  std::uint64_t pinned_keys = 0;
  CounterValues counters{};
  ConnectionSummary connection = ConnectionSummary::Connecting;
  std::uint8_t turn_issue = 255;
};

// A media handle passed through from a peer worker to the application.
using MediaHandle = rtc::MediaRef;

enum class RecordingNoticeReason : std::uint8_t {
  NotRequester = 0,
  AlreadyRequested = 1,
  RequesterLeft = 2,
  ConsentUnsupported = 3,
  RoundStale = 4,
  RoundTooLarge = 5,
};

namespace ev {
struct StateView { std::shared_ptr<const SessionView> view; };
struct PeerFault { std::string peer; std::uint8_t fault = 0; };
struct FeatureFailed { FailureArea area = FailureArea::Camera; FeatureFailureReason reason = FeatureFailureReason::Unavailable; };
struct RemoteMedia { MediaHandle media; std::uint8_t command = 0; };
struct AudioSources {
  std::array<std::optional<MediaHandle>, 3> sources;
  // Copies of the event share this one atomic, so a store through one copy is seen by all. It is
  // null by default.
  std::shared_ptr<std::atomic<std::uint8_t>> stop;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> fresh_until;
};
// Read `ended.kind` before `failure`: `CallEnd::left()` also holds a `SignalingRefused` failure,
// which is only the member's default.
struct Ended { CallEnd ended; };
struct DoorOfferReceived { std::string peer; std::string offer; std::uint64_t request = 0; };
struct DoorOfferFailed { std::string peer; std::uint64_t request = 0; };
struct DoorChallengeReceived { std::string peer; std::uint64_t challenge = 0; };
struct DoorChallengeClosed { std::string peer; std::uint64_t challenge = 0; };
struct DoorChallengeAnswered { std::string peer; std::uint64_t challenge = 0; };
struct DoorChallengeFailed { std::string peer; std::uint64_t challenge = 0; };
struct RecordingRequested { std::string requester; proto::Uuid round; };
struct RecordingState {
  std::vector<std::string> consenters;
  std::optional<std::string> requester;
  proto::Uuid round;
  std::uint8_t phase = 3;
};
struct RecordingNotice { RecordingNoticeReason reason = RecordingNoticeReason::NotRequester; };
// The base record has nothing but a virtual destructor, so the receiver must cast to the concrete
// type, such as `share::BeginRefused`. A default event holds null.
struct Share { ModulePayload event; };
struct Chat { ModulePayload event; };
struct Files { ModulePayload event; };
struct Annotation { ModulePayload event; };
struct CommandRefused { CommandArea kind = CommandArea::Share; };
}  // namespace ev

using SessionEvent =
    std::variant<ev::StateView, ev::PeerFault, ev::FeatureFailed, ev::RemoteMedia, ev::AudioSources, ev::Ended,
                 ev::DoorOfferReceived, ev::DoorOfferFailed, ev::DoorChallengeReceived, ev::DoorChallengeClosed,
                 ev::DoorChallengeAnswered, ev::DoorChallengeFailed, ev::RecordingRequested, ev::RecordingState,
                 ev::RecordingNotice, ev::Share, ev::Chat, ev::Files, ev::Annotation, ev::CommandRefused>;

}  // namespace qev::engine
