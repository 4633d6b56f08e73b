#pragma once
// Control-channel messages: one JSON object per message whose member "t" names
// the kind. Frames are at most 16384 bytes and nest at most 16 levels.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/core/ids.hpp"
#include "qev/proto/ctl_records.hpp"
#include "qev/proto/error.hpp"
#include "qev/proto/uuid.hpp"
#include "tavro/support/result.hpp"

namespace qev::proto {

inline constexpr std::size_t CTL_FRAME_LIMIT = 16384;
inline constexpr std::size_t CTL_NESTING_LIMIT = 16;
inline constexpr std::size_t CONSENTER_LIMIT = 384;
inline constexpr std::size_t CHAT_TEXT_LIMIT = 4096;

struct RecordingRequest {
  Uuid round;
  bool operator==(const RecordingRequest&) const = default;
};
struct RecordingConsent {
  Uuid round;
  bool accept = false;
  bool operator==(const RecordingConsent&) const = default;
};
struct RecordingState {
  Uuid round;
  RecordingPhase state = RecordingPhase::Idle;
  std::optional<RecordingStopReason> stopReason;  // present exactly when stopped
  std::vector<core::ParticipantId> consenters;    // 32-character ids, strictly increasing
  bool operator==(const RecordingState&) const = default;
};
struct IdentityBind {
  ContactBinding binding;
  bool operator==(const IdentityBind&) const = default;
};
struct OvidraChallenge {
  std::array<std::uint8_t, 32> challenge{};
  std::optional<std::uint32_t> refreshId;
  bool operator==(const OvidraChallenge&) const = default;
};
struct OvidraRefresh {
  std::uint32_t requestId = 0;
  bool operator==(const OvidraRefresh&) const = default;
};
struct OvidraProof {
  std::array<std::uint8_t, 32> challenge{};
  std::string seed;  // the sender's Ovidra identity text
  std::string sig;   // a signature text
  bool operator==(const OvidraProof&) const = default;
};
struct Resync {
  bool operator==(const Resync&) const = default;
};
struct Reneg {
  bool operator==(const Reneg&) const = default;
};
struct Speaking {
  bool on = false;
  bool operator==(const Speaking&) const = default;
};
struct ShareStop {
  std::uint32_t id = 0;
  bool operator==(const ShareStop&) const = default;
};
struct SharePause {
  std::uint32_t id = 0;
  bool on = false;
  bool operator==(const SharePause&) const = default;
};
struct StrokeEnd {
  std::uint32_t sid = 0;
  std::uint16_t seq = 0;
  bool operator==(const StrokeEnd&) const = default;
};
struct Chat {
  Uuid id;
  std::string text;  // 1..4096 bytes
  bool operator==(const Chat&) const = default;
};

// The 28 kinds in tag-list order; the order of CtlMessage's alternatives.
enum class CtlKind : std::uint8_t {
  Hello, RecordingRequest, RecordingConsent, RecordingState, DecisionUpdate, IdentityBind, ContactCard,
  OvidraChallenge, OvidraRefresh, OvidraProof, Resync, Reneg, Speaking, ShareStart, ShareStop, SharePause,
  StrokeEnd, Chat, FileOffer, FileAccept, FileDecline, FileDone, FileCancel, ControlRequest, ControlCancel,
  ControlGranted, ControlDenied, ControlRevoked,
};
inline constexpr std::size_t CTL_KIND_COUNT = 28;
// The tag ("hello", "recording.request", ...), by which logs name a message.
std::string_view text(CtlKind k);
// Exact, case-sensitive match of a tag.
std::optional<CtlKind> ctl_kind_from_tag(std::string_view tag);

using CtlBody = std::variant<Hello, RecordingRequest, RecordingConsent, RecordingState, DecisionUpdate,
                             IdentityBind, ContactCard, OvidraChallenge, OvidraRefresh, OvidraProof, Resync,
                             Reneg, Speaking, ShareStart, ShareStop, SharePause, StrokeEnd, Chat, FileOffer,
                             FileAccept, FileDecline, FileDone, FileCancel, ControlRequest, ControlCancel,
                             ControlGranted, ControlDenied, ControlRevoked>;

struct CtlMessage {
  CtlBody body;

  CtlKind kind() const { return static_cast<CtlKind>(body.index()); }
  bool operator==(const CtlMessage&) const = default;

  // Checks, then writes the compact frame (at most 16384 bytes).
  tavro::support::Result<std::string, ProtocolError> encode() const;
  // Nothing (and no error) when the tag names no kind.
  static tavro::support::Result<std::optional<CtlMessage>, ProtocolError> decode(std::string_view frame);
  tavro::support::Result<void, ProtocolError> validate() const;
};

// Reads the consenters array: participant ids in order; a Data error with the
// participant-id text on the first element that is no such id.
tavro::support::Result<std::vector<core::ParticipantId>, JsonReadError> read_participant_id_list(
    const std::vector<nlohmann::json>& elements);

}  // namespace qev::proto
