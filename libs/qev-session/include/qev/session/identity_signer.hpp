#pragma once
// The links' signer over the participant's identity key and the room's keys:
// descriptions are signed for one recipient, and with a contact card at hand
// the contact binding is signed too.
#include <memory>
#include <optional>
#include <string>

#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/session/link_context.hpp"

namespace qev::session {

class IdentitySigner final : public LinkSigner {
 public:
  IdentitySigner(std::shared_ptr<const crypto::IdentityKey> key, std::shared_ptr<const crypto::RoomKeys> room,
                 bool has_contact_card)
      : key_(std::move(key)), room_(std::move(room)), has_card_(has_contact_card) {}

  Signature sign_description(std::string_view peer, proto::DescriptionKind kind, std::string_view sdp) const override;
  std::optional<proto::ContactBinding> sign_contact_binding(std::string_view peer) const override;

 private:
  std::shared_ptr<const crypto::IdentityKey> key_;
  std::shared_ptr<const crypto::RoomKeys> room_;
  bool has_card_;
};

}  // namespace qev::session
