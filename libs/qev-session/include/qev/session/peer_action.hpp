#pragma once
// The steps the negotiation rules hand to a peer link, in the order it must
// carry them out.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qev/proto/envelope.hpp"
#include "qev/session/recovery.hpp"

namespace qev::session {

enum class DropReason : std::uint8_t { Glare = 0, NoOfferPending = 1, IgnoredOffer = 2 };
std::string_view text(DropReason reason);

// Failure codes reported with PeerAction::Fail.
inline constexpr std::uint8_t kFailLadderExhausted = 3;
inline constexpr std::uint8_t kFailOfferCreation = 5;

struct PeerAction {
  // Creates the peer connection if the link has none.
  struct CreateConnection {
    bool operator==(const CreateConnection&) const = default;
  };
  // Creates a local offer, restarting ICE when set.
  struct MakeOffer {
    bool ice_restart = false;
    bool operator==(const MakeOffer&) const = default;
  };
  // Queues the created local description for signaling.
  struct SendDescription {
    proto::DescriptionKind kind;
    bool operator==(const SendDescription&) const = default;
  };
  struct Rollback {
    bool operator==(const Rollback&) const = default;
  };
  struct ApplyRemoteOffer {
    bool operator==(const ApplyRemoteOffer&) const = default;
  };
  struct ApplyRemoteAnswer {
    bool operator==(const ApplyRemoteAnswer&) const = default;
  };
  struct MakeAnswer {
    bool operator==(const MakeAnswer&) const = default;
  };
  // Adds the candidates in list order.
  struct AddRemoteCandidates {
    std::vector<proto::IceCandidate> candidates;
    bool operator==(const AddRemoteCandidates&) const = default;
  };
  // Keeps the stored remote offer for a later replay.
  struct HoldRemoteOffer {
    bool operator==(const HoldRemoteOffer&) const = default;
  };
  // Runs the offer handling again for the stored remote offer.
  struct ReplayRemoteOffer {
    bool operator==(const ReplayRemoteOffer&) const = default;
  };
  struct DropRemoteOffer {
    DropReason reason;
    bool operator==(const DropRemoteOffer&) const = default;
  };
  struct DropRemoteAnswer {
    DropReason reason;
    bool operator==(const DropRemoteAnswer&) const = default;
  };
  struct DropRemoteCandidate {
    DropReason reason;
    bool operator==(const DropRemoteCandidate&) const = default;
  };
  // Sends the control message "reneg" to the peer.
  struct RequestRenegotiation {
    bool operator==(const RequestRenegotiation&) const = default;
  };
  // Adjusts the camera sender's encodings (they exist once a negotiation finished).
  struct ApplySenderEncodings {
    bool operator==(const ApplySenderEncodings&) const = default;
  };
  // Tears the peer connection down and builds a new one.
  struct Rebuild {
    bool operator==(const Rebuild&) const = default;
  };
  struct ReportRebuilt {
    bool operator==(const ReportRebuilt&) const = default;
  };
  struct ReportHealth {
    LinkHealth health;
    bool operator==(const ReportHealth&) const = default;
  };
  // Runs the media check of a stable connection.
  struct CheckMedia {
    std::uint64_t generation;
    bool operator==(const CheckMedia&) const = default;
  };
  struct MediaNoticeA {
    bool operator==(const MediaNoticeA&) const = default;
  };
  struct MediaNoticeB {
    bool operator==(const MediaNoticeB&) const = default;
  };
  // The peer connection failed with this code.
  struct Fail {
    std::uint8_t code;
    bool operator==(const Fail&) const = default;
  };

  // The alternative's index is the action's kind number.
  using Value = std::variant<CreateConnection, MakeOffer, SendDescription, Rollback,
                             ApplyRemoteOffer, ApplyRemoteAnswer, MakeAnswer, AddRemoteCandidates,
                             HoldRemoteOffer, ReplayRemoteOffer, DropRemoteOffer, DropRemoteAnswer,
                             DropRemoteCandidate, RequestRenegotiation, ApplySenderEncodings,
                             Rebuild, ReportRebuilt, ReportHealth, CheckMedia, MediaNoticeA,
                             MediaNoticeB, Fail>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, PeerAction> && std::is_constructible_v<Value, T>)
  PeerAction(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  std::size_t kind() const { return value.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const PeerAction&) const = default;
};

// The kind's name, for logs and test output.
std::string_view kind_name(const PeerAction& action);

using PeerActions = std::vector<PeerAction>;

}  // namespace qev::session
