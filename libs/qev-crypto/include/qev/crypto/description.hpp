#pragma once
// Signed session descriptions: the statement binds a description to the room,
// sender, recipient, kind and a tag only room members can compute; the guard
// refuses replays and keys that change for a participant within a call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"

namespace qev::crypto {

enum class DescriptionKind : std::uint8_t { Offer = 0, Answer = 1 };
// "offer" or "answer".
std::string_view text(DescriptionKind kind);
std::optional<DescriptionKind> parse_description_kind(std::string_view text);

enum class PinState : std::uint8_t {
  New = 0,    // first key seen for this participant id in this call; now pinned
  Known = 1,  // the key equals the pinned one
};

// What the verifier takes from a received envelope (borrowed, not copied).
struct SignedDescription {
  std::string_view from;
  std::string_view sdp;
  std::optional<std::string_view> pubkey;
  std::optional<std::string_view> sig;
  DescriptionKind kind = DescriptionKind::Offer;
};

struct VerifiedDescription {
  std::string from;
  PublicKeyHandle pubkey;
  std::string sdp;
  DescriptionKind kind;
  PinState pin;
};

struct DescriptionSignature {
  PublicKeyHandle pubkey;
  SignatureText sig;
};

// The first key verified for each participant id of a call; at most 64.
class IdentityPins {
 public:
  static constexpr std::size_t kMaxPins = 64;

  const PublicKeyHandle* find(std::string_view participant_id) const;
  bool contains(std::string_view participant_id) const { return find(participant_id) != nullptr; }
  std::size_t size() const { return pins_.size(); }

  // Known for the pinned key, New when the id may be pinned, else
  // IdentityChanged (another key) or PinsFull. Changes nothing.
  Result<PinState, SignatureError> check(std::string_view participant_id,
                                         const PublicKeyHandle& key) const;
  // Pins the key when the id has none and the table has room; never replaces.
  void pin(std::string_view participant_id, const PublicKeyHandle& key);
  // Forgets a pin (its participant has left); true when there was one.
  bool release(std::string_view participant_id);
  // The pinned ids, oldest pin first.
  const std::deque<std::string>& order() const { return order_; }

 private:
  std::map<std::string, PublicKeyHandle, std::less<>> pins_;
  std::deque<std::string> order_;
};

// Digests of the descriptions accepted per peer: 256 per peer, 64 peers
// (more only while every peer beyond the bound holds an identity pin).
class ReplayRecord {
 public:
  static constexpr std::size_t kMaxEntriesPerPeer = 256;
  static constexpr std::size_t kMaxPeers = 64;

  bool contains(std::string_view participant_id, DescriptionKind kind, const Digest& digest) const;
  void record(std::string_view participant_id, DescriptionKind kind, const Digest& digest,
              const IdentityPins& pins);

  std::size_t peer_count() const { return order_.size(); }
  std::size_t entry_count(std::string_view participant_id) const;

 private:
  struct Entry {
    DescriptionKind kind;
    Digest digest;
  };
  std::map<std::string, std::deque<Entry>, std::less<>> history_;
  std::deque<std::string> order_;  // least recently recorded first
};

// HMAC-SHA256 under the bind key of label, "|", handle text, "|", participant
// id; 43 characters of unpadded base64url.
std::string pk_bind_tag(const SecretArray<32>& bind_key, std::string_view handle_text,
                        std::string_view participant_id);

std::string description_signature_message(const RoomKeys& keys, std::string_view sender_id,
                                          std::string_view recipient_id, DescriptionKind kind,
                                          std::string_view sdp, std::string_view handle_text);

// Signs as the key's own participant id.
DescriptionSignature sign_description(const IdentityKey& key, const RoomKeys& keys,
                                      std::string_view recipient_id, DescriptionKind kind,
                                      std::string_view sdp);

// The sender's parsed key, or the first failing check.
Result<PublicKeyHandle, SignatureError> verify_description_signature(
    const RoomKeys& keys, std::string_view local_id, const SignedDescription& description);

// Verification, replay check and identity pin; pins and record change only on success.
Result<VerifiedDescription, SignatureError> verify_signed_description(
    IdentityPins& pins, ReplayRecord& record, const RoomKeys& keys, std::string_view local_id,
    const SignedDescription& description);

}  // namespace qev::crypto
