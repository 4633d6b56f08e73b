#pragma once
// The signaling envelope: every message exchanged with the signaling server is
// one JSON object in one text frame. Members carry their JSON names.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/error.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/result.hpp"

namespace qev::proto {

inline constexpr std::size_t ENVELOPE_FRAME_LIMIT = 262144;
inline constexpr std::size_t DOOR_FRAME_LIMIT = 4096;
inline constexpr std::size_t ENVELOPE_NESTING_LIMIT = 16;
inline constexpr std::size_t PRESENCE_LIMIT = 5;

enum class EnvelopeType : std::uint8_t {
  Join = 0,
  Presence = 1,
  Offer = 2,
  Answer = 3,
  Ice = 4,
  Reaction = 5,
  DoorChallenge = 6,
  DoorOffer = 7,
  Leave = 8,
  Error = 9,
};
// "join", "presence", "offer", "answer", "ice", "reaction", "door.challenge",
// "door.offer", "leave", "error".
std::string_view text(EnvelopeType t);
// Exact, case-sensitive match.
std::optional<EnvelopeType> parse_envelope_type(std::string_view text);

enum class EnvelopeDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

struct Participant {
  std::string id;
  std::string displayName;  // a sealed text when sent
  bool isMuted = false;
  bool isCameraEnabled = false;
  std::optional<std::string> ovidraSeed;
  std::optional<std::string> ovidraSig;
  bool operator==(const Participant&) const = default;
};

struct IceCandidate {
  std::string sdp;
  std::optional<std::string> sdpMid;
  std::uint16_t sdpMLineIndex = 0;  // always written, also when 0
  bool operator==(const IceCandidate&) const = default;
};

struct ReactionPayload {
  std::string id;      // 1..80 bytes
  std::string emoji;   // 1..512 bytes; a sealed text when sent
  std::string sentAt;  // 1..64 bytes
  bool operator==(const ReactionPayload&) const = default;
};

// Door values are canonical unpadded base64url: 32 bytes (43 characters),
// the ciphertext 16..512 bytes (22..683 characters).
struct DoorChallengePayload {
  std::string attemptNonce;
  std::string recipientPublicKey;
  std::string bindTag;

  static DoorChallengePayload create(std::span<const std::uint8_t, 32> attempt_nonce,
                                     std::span<const std::uint8_t, 32> recipient_public_key,
                                     std::span<const std::uint8_t, 32> bind_tag);
  Result<Bytes, ProtocolError> recipient_key_bytes() const;
  Result<Bytes, ProtocolError> bind_tag_bytes() const;
  bool operator==(const DoorChallengePayload&) const = default;
};

struct DoorOfferPayload {
  std::string attemptNonce;
  std::string enc;
  std::string ciphertext;

  // InvalidField "ciphertext" for fewer than 16 or more than 512 bytes.
  static Result<DoorOfferPayload, ProtocolError> create(std::span<const std::uint8_t, 32> attempt_nonce,
                                                        std::span<const std::uint8_t, 32> enc,
                                                        std::span<const std::uint8_t> ciphertext);
  Result<Bytes, ProtocolError> enc_bytes() const;
  Result<Bytes, ProtocolError> ciphertext_bytes() const;
  bool operator==(const DoorOfferPayload&) const = default;
};

// The 32 bytes of the attemptNonce of either payload.
Result<Bytes, ProtocolError> decode_attempt_nonce(const DoorChallengePayload& payload);
Result<Bytes, ProtocolError> decode_attempt_nonce(const DoorOfferPayload& payload);

enum class DescriptionKind : std::uint8_t { Offer = 0, Answer = 1 };

struct Envelope {
  EnvelopeType type = EnvelopeType::Join;
  std::string roomId;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<Participant> participant;
  std::optional<std::vector<Participant>> participants;
  std::optional<std::string> sdp;
  std::optional<IceCandidate> candidate;
  std::optional<ReactionPayload> reaction;
  std::optional<DoorChallengePayload> doorChallenge;
  std::optional<DoorOfferPayload> doorOffer;
  std::optional<std::string> error;
  std::optional<std::string> pubkey;
  std::optional<std::string> sig;

  bool operator==(const Envelope&) const = default;

  // Builders: copy their texts, never fail, check nothing (writing checks).
  static Envelope join(std::string_view room, Participant participant);
  static Envelope leave(std::string_view room, std::string_view sender);
  static Envelope ice(std::string_view room, std::string_view sender, std::string_view recipient,
                      IceCandidate candidate);
  static Envelope description(DescriptionKind kind, std::string_view room, std::string_view sender,
                              std::string_view recipient, std::string_view sdp,
                              std::string_view pubkey, std::string_view sig);
  static Envelope reaction_to(std::string_view room, std::string_view sender,
                              std::string_view recipient, ReactionPayload reaction);
  static Envelope door_offer(std::string_view room, std::string_view sender,
                             std::string_view recipient, DoorOfferPayload offer,
                             std::string_view pubkey, std::string_view sig);
  static Envelope door_challenge(std::string_view room, std::string_view sender,
                                 std::string_view recipient, DoorChallengePayload challenge,
                                 std::string_view pubkey, std::string_view sig);

  // Checks as outbound, then writes the compact JSON text.
  Result<std::string, ProtocolError> to_json() const;
  // Reads one received text frame and checks it as inbound.
  static Result<Envelope, ProtocolError> decode(std::string_view frame);
  Result<void, ProtocolError> validate(EnvelopeDirection direction) const;
  // roomId equals `room` with ASCII letters compared without regard to case.
  bool room_is(std::string_view room) const;

  // The reading step alone: JSON form and types, nothing more.
  static Result<Envelope, JsonReadError> read_json(std::string_view text);
};

}  // namespace qev::proto
